// How the gateway reads its links, seen from outside: which roles answer a
// PING, frames that arrive in the same write as the frame that begins a
// role reach the role after it, and an idle registration ends once, also
// when the server does not read the gateway's answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "gateway_process.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

std::size_t count_of(const std::string &text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class RelayLink : public ::testing::Test {
protected:
    void start(std::string config = {}) { gateway_ = std::make_unique<GatewayProcess>(std::move(config)); }
    void TearDown() override {
        if (!gateway_) return;
        EXPECT_EQ(gateway_->stop(SIGTERM), 0) << gateway_->log();
    }
    std::uint16_t port() const { return gateway_->port(); }

    std::unique_ptr<RawClient> registered(std::string_view program) {
        auto server = std::make_unique<RawClient>(port());
        const auto answer = server->register_program(program);
        EXPECT_TRUE(answer && answer->type == FrameType::registered);
        return server;
    }
    std::unique_ptr<RawClient> opened(std::string_view program) {
        auto caller = std::make_unique<RawClient>(port());
        const auto answer = caller->open_program(program);
        EXPECT_TRUE(answer && answer->type == FrameType::opened);
        return caller;
    }

    std::unique_ptr<GatewayProcess> gateway_;
};

// A PING is answered by the idle server's and the session's links; before
// a connection has a role, and while a caller waits for a server, it is a
// protocol error like any other frame.
TEST_F(RelayLink, PingIsAnsweredWhereTheRoleAllowsIt) {
    start("busy_wait_ms = 20000\n");
    auto server = registered("P");

    // An idle server, also for a run of PINGs longer than the send queue.
    proto::Bytes pings;
    for (int i = 0; i < 100; ++i) {
        const auto ping = empty(FrameType::ping);
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    server->send(pings);
    std::optional<Frame> got;
    for (int i = 0; i < 100; ++i) {
        got = server->read_frame();
        ASSERT_TRUE(got) << "PONG " << i;
        EXPECT_EQ(got->type, FrameType::pong);
    }

    // Both sides of a session, the server's PONG to nothing swallowed.
    auto caller = opened("P");
    got = server->read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, FrameType::session);
    for (RawClient *side : {caller.get(), server.get()}) {
        side->send(empty(FrameType::pong));
        side->send(empty(FrameType::ping));
        got = side->read_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, FrameType::pong);
    }

    struct Case {
        const char *what;
        std::function<void(RawClient &)> reach;  // brings the client into the state
        std::string message;
    };
    const Case cases[] = {
        {"first frame", [](RawClient &client) { client.exchange_preambles(); },
         "protocol error: expected REGISTER, OPEN or LOGON, got PING"},
        {"waiting caller",
         [this](RawClient &client) {
             client.exchange_preambles();
             proto::Bytes open;
             proto::write_open(open, "P");
             client.send(open);
             ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program P"));
         },
         "protocol error: PING before OPENED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port());
        c.reach(client);
        client.send(empty(FrameType::ping));
        got = client.read_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, FrameType::error);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_PROTOCOL");
        EXPECT_EQ(got->refusal().message, c.message);
        EXPECT_TRUE(client.wait_closed());
    }
}

// What a peer sends in the same write as its REGISTER or OPEN is read with
// it and reaches the role that the frame begins, and then the session.
TEST_F(RelayLink, FramesInTheWriteOfTheFirstFrameReachTheNextOwner) {
    start();
    RawClient server(port());
    server.exchange_preambles();
    proto::Bytes bytes;
    proto::write_register(bytes, "P");
    const auto ping = empty(FrameType::ping);
    bytes.insert(bytes.end(), ping.begin(), ping.end());
    server.send(bytes);
    for (const FrameType expected : {FrameType::registered, FrameType::pong}) {
        const auto got = server.read_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, expected);
    }

    RawClient caller(port());
    caller.exchange_preambles();
    bytes.clear();
    proto::write_open(bytes, "P");
    const auto first_call = call("F");
    bytes.insert(bytes.end(), first_call.begin(), first_call.end());
    caller.send(bytes);
    auto got = caller.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, FrameType::opened);
    for (const FrameType expected : {FrameType::session, FrameType::call}) {
        got = server.read_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, expected);
    }
    EXPECT_EQ(got->payload, proto::Bytes(first_call.begin() + proto::kHeaderSize, first_call.end()));
}

// However an idle registration ends, it is dropped and logged once.
TEST_F(RelayLink, IdleRegistrationEndsOnce) {
    start("idle_check_interval_ms = 100\nidle_timeout_ms = 500\n");
    struct Case {
        const char *program;
        std::function<void(RawClient &)> end;
        const char *reason;
    };
    const Case cases[] = {
        {"CLOSES", [](RawClient &server) { server.shut_write(); }, "connection ended (closed by the peer)"},
        {"REPLIES", [](RawClient &server) { server.send(reply()); },
         "protocol error: REPLY from an idle server"},
        {"SILENT", [](RawClient &) {}, "no answer to PING within 500 ms"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        auto server = registered(c.program);
        c.end(*server);
        const std::string line = std::string("dropped registration of program ") + c.program;
        ASSERT_TRUE(gateway_->wait_for_log(line));
        EXPECT_TRUE(server->wait_closed());
        // Whatever the gateway did after the drop is logged before it
        // registers the next server.
        const std::string mark = std::string("MARK_") + c.program;
        registered(mark);
        ASSERT_TRUE(gateway_->wait_for_log("registered program " + mark));
        const auto log = gateway_->log();
        EXPECT_EQ(count_of(log, line + " "), 1U) << log;
        EXPECT_NE(log.find(line + " from 127.0.0.1:"), std::string::npos);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
}

// An idle server that sends PINGs and never reads their PONGs fills its
// send queue: its registration is dropped, so that no caller is paired with
// a link that has closed.
TEST_F(RelayLink, IdleServerThatDoesNotReadItsPongsIsDropped) {
    start();
    auto server = registered("FLOOD");
    proto::Bytes pings;
    const auto ping = empty(FrameType::ping);
    for (int i = 0; i < 8192; ++i) pings.insert(pings.end(), ping.begin(), ping.end());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < give_up) {
        if (server->writable_within(100)) server->send_without_waiting(pings.data(), pings.size());
        dropped = gateway_->log().find("dropped registration of program FLOOD") != std::string::npos;
    }
    ASSERT_TRUE(dropped) << gateway_->log();
    EXPECT_TRUE(gateway_->wait_for_log("the peer does not read what it is sent (send queue full)"));
    RawClient caller(port());
    const auto answer = caller.open_program("FLOOD");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, FrameType::refused);
    EXPECT_EQ(answer->refusal().key, "NYM_ERROR_NOT_REGISTERED");
}

}  // namespace
}  // namespace nym::gw::test
