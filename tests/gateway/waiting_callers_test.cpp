// Callers waiting for a busy program while its servers go one by one: they
// wait on while any server is left, and are told at once, each of them,
// when the last one has gone and none is coming back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "gateway_process.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;
using ClockType = std::chrono::steady_clock;

std::size_t count_of(const std::string &text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

TEST(WaitingCallers, AreToldAtOnceWhenTheLastOfSeveralServersHasGone) {
    // No grace: a server that ends its own connection is not expected back.
    GatewayProcess gateway("busy_wait_ms = 10000\nreregister_grace_ms = 0\n");
    std::vector<std::unique_ptr<RawClient>> servers, callers;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<RawClient>(gateway.port()));
        const auto registered = servers.back()->register_program("TWO");
        ASSERT_TRUE(registered && registered->type == FrameType::registered);
    }
    for (int i = 0; i < 2; ++i) {
        callers.push_back(std::make_unique<RawClient>(gateway.port()));
        const auto opened = callers.back()->open_program("TWO");
        ASSERT_TRUE(opened && opened->type == FrameType::opened);
        const auto session = servers[i]->read_frame();
        ASSERT_TRUE(session && session->type == FrameType::session);
    }
    // Two callers wait for one of the busy servers.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(std::make_unique<RawClient>(gateway.port()));
        waiting.back()->exchange_preambles();
        proto::Bytes open;
        proto::write_open(open, "TWO");
        waiting.back()->send(open);
    }
    const auto deadline = ClockType::now() + std::chrono::seconds(10);
    while (count_of(gateway.log(), "waits for a server of program TWO") < 2 && ClockType::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_of(gateway.log(), "waits for a server of program TWO"), 2u) << gateway.log();

    // The first server goes: one is left, so the callers wait on.
    servers[0].reset();
    const auto ended = callers[0]->read_frame();
    ASSERT_TRUE(ended && ended->type == FrameType::error);
    ASSERT_TRUE(gateway.wait_for_log("server of program TWO ended the connection"));

    // The last one goes: each waiting caller hears at once that the program
    // is not registered, long before its wait would end.
    const auto begun = ClockType::now();
    servers[1].reset();
    for (auto &caller : waiting) {
        const auto got = caller->read_frame();
        ASSERT_TRUE(got) << gateway.log();
        ASSERT_EQ(got->type, FrameType::refused) << proto::frame_type_name(got->type);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_NOT_REGISTERED");
        EXPECT_EQ(got->refusal().message, "program TWO is not registered at the gateway");
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ClockType::now() - begun).count(), 3000);
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace nym::gw::test
