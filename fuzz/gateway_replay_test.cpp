// The replay of the gateway's corpora; built only where the gateway is.
#include <gtest/gtest.h>

#include "corpus_files.h"
#include "fuzz_targets.h"

namespace {

using nym::fuzz::corpus;

// Ties a corpus directory to the entry point that takes its files, so one table row adds a target
// to the replay.
struct GatewayCorpus {
    const char *name;
    int (*target)(const std::uint8_t *, std::size_t);
};

constexpr GatewayCorpus kGatewayCorpora[] = {
    {"gateway_config", nym_fuzz_gateway_config},
    {"gateway_users", nym_fuzz_gateway_users},
    {"gateway_values", nym_fuzz_gateway_values},
    {"gateway_proxy_header", nym_fuzz_gateway_proxy_header},
};

TEST(FuzzCorpus, GatewayReplay) {
    for (const GatewayCorpus &c : kGatewayCorpora) {
        // All rows share one test, so the trace tells which corpus failed.
        SCOPED_TRACE(c.name);
        const auto files = corpus(c.name);
        // An empty directory would otherwise pass without running its target.
        EXPECT_FALSE(files.empty());
        for (const auto &f : files) EXPECT_EQ(c.target(f.data(), f.size()), 0);
    }
}

}  // namespace
