// The gateway tells its frame limit in OPENED and SESSION to each peer that
// asks for it in its preamble, and sends every other peer the form it
// always got, so that older libraries keep working.
#include <gtest/gtest.h>

#include <optional>

#include "gateway_process.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

// What a pairing frame should hold: nullopt for the empty form.
struct ExpectedPairing {
    std::optional<std::uint8_t> codecs;
    bool with_limit;
};

void expect_pairing(const Frame &got, ExpectedPairing want, std::uint32_t limit) {
    if (!want.codecs) {
        EXPECT_TRUE(got.payload.empty());
        return;
    }
    ASSERT_EQ(got.payload.size(), want.with_limit ? 6u : 2u);
    proto::Pairing pairing;
    ASSERT_TRUE(proto::read_pairing(got.payload, pairing));
    EXPECT_EQ(pairing.codecs, *want.codecs);
    EXPECT_EQ(pairing.max_payload, want.with_limit ? limit : 0u);
}

TEST(GatewayFrameLimit, ToldToPeersThatAsk) {
    constexpr std::uint32_t kLimit = 65536;
    GatewayProcess gateway("[gateway]\nmax_frame_size = 65536\n");
    constexpr std::uint16_t kAsk = proto::kFeatureFrameLimit;
    struct PairingCase {
        const char *name;
        std::uint16_t server_features;
        std::uint16_t caller_features;
        ExpectedPairing opened;
        ExpectedPairing session;
    };
    const PairingCase cases[] = {
        {"both ask, no codecs", kAsk, kAsk, {0, true}, {0, true}},
        {"both ask, both codecs", kAsk | 3, kAsk | 3, {3, true}, {3, true}},
        {"caller asks, older server", 0, kAsk | 1, {0, true}, {std::nullopt, false}},
        {"server asks, older caller with codecs", kAsk | 2, 3, {2, false}, {2, true}},
        {"neither asks", 0, 0, {std::nullopt, false}, {std::nullopt, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient server(gateway.port());
        server.set_features(c.server_features);
        const auto registered = server.register_program("LIMIT");
        ASSERT_TRUE(registered && registered->type == FrameType::registered);
        // REGISTERED stays empty for everyone.
        EXPECT_TRUE(registered->payload.empty());
        RawClient caller(gateway.port());
        caller.set_features(c.caller_features);
        const auto opened = caller.open_program("LIMIT");
        ASSERT_TRUE(opened && opened->type == FrameType::opened);
        const auto session = server.read_frame();
        ASSERT_TRUE(session && session->type == FrameType::session);
        expect_pairing(*opened, c.opened, kLimit);
        expect_pairing(*session, c.session, kLimit);
    }
}

}  // namespace
}  // namespace nym::gw::test
