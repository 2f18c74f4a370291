// Callers waiting for a busy program while its servers go one by one: they
// wait on while any server is left, and are told at once, each of them,
// when the last one has gone and none is coming back. The callers that may
// wait for one program are bounded, so that its backlog cannot take the
// connections that the callers of other programs need.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "config.h"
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

// Waits (bounded) until the log holds needle count times.
bool wait_for_count(const GatewayProcess &gateway, std::string_view needle, std::size_t count) {
    const auto deadline = ClockType::now() + std::chrono::seconds(10);
    while (count_of(gateway.log(), needle) < count) {
        if (ClockType::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(WaitingCallers, TheBacklogOfOneProgramLeavesRoomForTheCallersOfAnother) {
    // A quarter of max_connections may wait for one program: 10 of 40.
    GatewayProcess gateway("max_connections = 40\nbusy_wait_ms = 10000\n");
    RawClient server_a(gateway.port()), caller_a(gateway.port()), server_b(gateway.port());
    ASSERT_EQ(server_a.register_program("A")->type, FrameType::registered);
    ASSERT_EQ(server_b.register_program("B")->type, FrameType::registered);
    ASSERT_EQ(caller_a.open_program("A")->type, FrameType::opened);
    // As many callers of A as the connections that are left, one after
    // the other: the first ten wait, the rest are refused at once.
    constexpr std::size_t kCallers = 37, kMayWait = 10;
    const std::string refused = "too many callers wait for program A (max_waiting_per_program 10)";
    proto::Bytes open;
    proto::write_open(open, "A");
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (std::size_t i = 0; i < kCallers; ++i) {
        SCOPED_TRACE(i);
        auto caller = std::make_unique<RawClient>(gateway.port());
        caller->exchange_preambles();
        caller->send(open);
        if (i < kMayWait) {
            ASSERT_TRUE(wait_for_count(gateway, "waits for a server of program A", i + 1)) << gateway.log();
            waiting.push_back(std::move(caller));
            continue;
        }
        const auto answer = caller->read_frame();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->type, FrameType::refused) << proto::frame_type_name(answer->type);
        ASSERT_EQ(answer->refusal().key, "NYM_ERROR_LIMIT");
        EXPECT_EQ(answer->refusal().message, refused);
    }

    // The caller of B is served while those of A still wait.
    RawClient caller_b(gateway.port());
    const auto opened = caller_b.open_program("B");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->type, FrameType::opened)
        << proto::frame_type_name(opened->type) << " " << opened->refusal().message;

    // A caller that stops waiting leaves its place to the next.
    waiting.front().reset();
    ASSERT_TRUE(wait_for_count(gateway, "stopped waiting for program A", 1)) << gateway.log();
    RawClient next(gateway.port());
    next.exchange_preambles();
    next.send(open);
    ASSERT_TRUE(wait_for_count(gateway, "waits for a server of program A", kMayWait + 1)) << gateway.log();
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

TEST(WaitingCallerSettings, DefaultIsAQuarterOfMaxConnections) {
    struct Case {
        const char *text;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"", 64},
        {"max_connections = 40\n", 10},
        {"max_connections = 3\n", 1},
        {"max_waiting_per_program = 200\n", 200},
        {"max_connections = 40\nmax_waiting_per_program = 1\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = parse_config(c.text, "gw.ini");
        ASSERT_TRUE(std::holds_alternative<GatewayConfig>(config)) << std::get<std::string>(config);
        EXPECT_EQ(waiting_per_program_limit(std::get<GatewayConfig>(config)), c.expected);
    }
    for (const char *text : {"max_waiting_per_program = 0\n", "max_waiting_per_program = 100001\n",
                             "max_waiting_per_program = many\n"}) {
        const auto result = parse_config(text, "gw.ini");
        const auto *error = std::get_if<std::string>(&result);
        ASSERT_NE(error, nullptr) << text;
        EXPECT_EQ(*error, "gw.ini:1: max_waiting_per_program: expected a whole number from 1 to 100000");
    }
}

}  // namespace
}  // namespace nym::gw::test
