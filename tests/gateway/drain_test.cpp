// SIGTERM and SIGINT against the real gateway: it stops accepting, refuses
// new work, lets running calls finish within shutdown_grace_ms and cuts the
// rest after it (or at once, on a second signal or without a grace). Every
// peer it ends learns that the gateway stops; none is blamed.
#include <gtest/gtest.h>
#include <signal.h>

#include "password.h"
#include "signal_gateway.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;
using proto::Outcome;

constexpr const char *kStopping = "ERROR NYM_ERROR_CLOSED: the gateway is stopping";
constexpr const char *kRefusedStopping = "REFUSED NYM_ERROR_CLOSED: the gateway is stopping";
// Well below the grace of the tests that finish early, well above any
// ordinary exit.
constexpr auto kEarlyExit = std::chrono::seconds(10);
constexpr auto kExitLimit = std::chrono::seconds(30);

// A caller and a server of program in a session; in_call: the caller has
// sent a CALL that the server has read.
struct Pair {
    std::unique_ptr<RawClient> server;
    std::unique_ptr<RawClient> caller;
};

Pair paired(const SignalGateway &gateway, std::string_view program, bool in_call) {
    Pair pair;
    pair.server = registered_from(gateway.port(), program);
    pair.caller = opened_from(gateway.port(), program);
    EXPECT_EQ(next_type(*pair.server), "SESSION");
    if (in_call) {
        pair.caller->send(call("F"));
        pair.caller->send(empty(FrameType::call_end));
        EXPECT_EQ(next_type(*pair.server), "CALL");
        EXPECT_EQ(next_type(*pair.server), "CALL_END");
    }
    return pair;
}

// "peer ADDR:PORT" parts of log lines differ by run: the lines are checked
// up to them and from the end on.
void expect_logged(const std::string &log, std::string_view head, std::string_view tail) {
    for (auto at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const auto end = log.find('\n', at);
        if (std::string_view(log).substr(at, end - at).ends_with(tail)) return;
    }
    ADD_FAILURE() << "no line \"" << head << "...\" ending \"" << tail << "\" in\n" << log;
}

// What a stopping gateway must never write: a peer blamed for its end.
void expect_no_peer_blamed(const std::string &log) {
    for (const char *blame :
         {"ended the connection", "the caller closed", "connection failed", "protocol error"})
        EXPECT_EQ(log.find(blame), std::string::npos) << blame << " in\n" << log;
}

TEST(Drain, RunningCallsFinishAndTheRestGoesAtOnce) {
    ASSERT_TRUE(start_password_hashing());
    SignalGateway gateway("shutdown_grace_ms = 20000\nusers_file = users\n",
                          {{"users", "000 ADMIN " + *hash_password("secret") + "\n"}});
    auto busy = paired(gateway, "BUSY", true);
    auto quiet = paired(gateway, "QUIET", false);
    auto spare = registered_from(gateway.port(), "SPARE");
    // A caller waiting for the only server of QUIET, whose session ends
    // first: it is refused because the gateway stops, not because QUIET
    // has gone.
    RawClient waiting(gateway.port());
    waiting.exchange_preambles();
    proto::Bytes open_quiet;
    proto::write_open(open_quiet, "QUIET");
    waiting.send(open_quiet);
    ASSERT_TRUE(gateway.wait_for_log("waits for a server of program QUIET")) << gateway.log();
    RawClient logged_on(gateway.port());
    EXPECT_EQ(refusal_of(logged_on.logon("000", "ADMIN", "secret")), "OPENED");
    // Connected before the signal, its OPEN comes after it.
    RawClient late(gateway.port());
    late.exchange_preambles();

    gateway.signal(SIGTERM);
    ASSERT_TRUE(gateway.wait_for_log("letting running calls finish for at most 20000 ms")) << gateway.log();
    EXPECT_THROW(RawClient{gateway.port()}, std::runtime_error) << "the gateway no longer accepts";
    late.send(open_quiet);
    EXPECT_EQ(refusal_of(late.read_frame()), kRefusedStopping);
    EXPECT_EQ(refusal_of(waiting.read_frame()), kRefusedStopping);
    EXPECT_EQ(refusal_of(spare->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(quiet.caller->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(quiet.server->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(logged_on.read_frame()), kStopping);
    EXPECT_FALSE(gateway.wait_for_exit(std::chrono::milliseconds(100))) << "the call still runs";

    // The call's reply reaches its caller whole; then the session ends.
    busy.server->send(reply());
    busy.server->send(reply_end(Outcome::ok));
    EXPECT_EQ(next_type(*busy.caller), "REPLY");
    EXPECT_EQ(next_type(*busy.caller), "REPLY_END");
    EXPECT_EQ(refusal_of(busy.caller->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(busy.server->read_frame()), kStopping);
    EXPECT_EQ(gateway.wait_for_exit(kEarlyExit), 0) << gateway.log();

    const std::string log = gateway.log();
    expect_logged(log, "info: session ended: program QUIET, caller 127.0.0.1:",
                  ": the gateway is stopping (between calls)");
    expect_logged(log, "info: session ended: program BUSY, caller 127.0.0.1:",
                  ": the gateway is stopping (after its call)");
    expect_logged(log, "info: dropped registration of program SPARE from 127.0.0.1:",
                  ": the gateway is stopping (0 idle, 0 busy)");
    expect_logged(log, "warn: refused caller 127.0.0.1:", ": the gateway is stopping");
    expect_logged(log, "warn: refused 127.0.0.1:", ": the gateway is stopping");
    expect_logged(log, "info: logon connection of user ADMIN of client 000 from 127.0.0.1:",
                  " ended (the gateway is stopping, between calls)");
    expect_logged(log, "info: stopped", "");
    expect_no_peer_blamed(log);
}

// Past the grace, a call still running is cut: its caller, its server and
// a logon connection in a call all hear that the gateway stops, and the
// log says what each was doing.
TEST(Drain, PastTheGraceTheRestIsCut) {
    ASSERT_TRUE(start_password_hashing());
    SignalGateway gateway("shutdown_grace_ms = 300\nusers_file = users\n",
                          {{"users", "000 ADMIN " + *hash_password("secret") + "\n"}});
    auto slow = paired(gateway, "SLOW", true);
    RawClient logged_on(gateway.port());
    EXPECT_EQ(refusal_of(logged_on.logon("000", "ADMIN", "secret")), "OPENED");
    logged_on.send(call("NYM_ECHO", {}, {{"T", 0, 10, 5}}));  // its table never comes
    // Frames are taken in order: the PONG tells that the CALL has been.
    logged_on.send(empty(FrameType::ping));
    EXPECT_EQ(next_type(logged_on), "PONG");

    gateway.signal(SIGTERM);
    EXPECT_EQ(refusal_of(slow.caller->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(slow.server->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(logged_on.read_frame()), kStopping);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();

    const std::string log = gateway.log();
    expect_logged(log, "warn: the shutdown grace of 300 ms is over: cutting 3 connections", "");
    expect_logged(log, "warn: session ended: program SLOW, caller 127.0.0.1:",
                  ": the gateway is stopping (cut in a call: the shutdown grace of 300 ms is over)");
    expect_logged(log, "warn: logon connection of user ADMIN of client 000 from 127.0.0.1:",
                  " ended (the gateway is stopping, cut in a call: the shutdown grace of 300 ms is over)");
    expect_no_peer_blamed(log);
}

TEST(Drain, ASecondSignalCutsAtOnce) {
    SignalGateway gateway("shutdown_grace_ms = 600000\n");
    auto slow = paired(gateway, "SLOW", true);
    gateway.signal(SIGTERM);
    ASSERT_TRUE(gateway.wait_for_log("letting running calls finish")) << gateway.log();
    gateway.signal(SIGINT);
    EXPECT_EQ(refusal_of(slow.caller->read_frame()), kStopping);
    EXPECT_EQ(refusal_of(slow.server->read_frame()), kStopping);
    EXPECT_EQ(gateway.wait_for_exit(kEarlyExit), 0) << gateway.log();
    const std::string log = gateway.log();
    expect_logged(log, "warn: stopping at once on signal 2: cutting 2 connections", "");
    expect_logged(log, "warn: session ended: program SLOW, caller 127.0.0.1:",
                  ": the gateway is stopping (cut in a call: signal 2 again)");
    expect_no_peer_blamed(log);
}

// shutdown_grace_ms = 0: everything ends at once, as without a drain, and
// still with the gateway's own reason. SIGINT stops as SIGTERM does.
TEST(Drain, WithoutAGraceEverythingEndsAtOnce) {
    SignalGateway gateway("shutdown_grace_ms = 0\n");
    auto slow = paired(gateway, "SLOW", true);
    auto quiet = paired(gateway, "QUIET", false);
    auto spare = registered_from(gateway.port(), "SPARE");
    gateway.signal(SIGINT);
    for (auto *peer :
         {slow.caller.get(), slow.server.get(), quiet.caller.get(), quiet.server.get(), spare.get()})
        EXPECT_EQ(refusal_of(peer->read_frame()), kStopping);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
    const std::string log = gateway.log();
    EXPECT_EQ(log.find("letting running calls finish"), std::string::npos) << log;
    expect_logged(log, "info: stopping on signal 2", "");
    expect_logged(log, "warn: session ended: program SLOW, caller 127.0.0.1:",
                  ": the gateway is stopping (cut in a call: no shutdown grace)");
    expect_logged(log, "info: session ended: program QUIET, caller 127.0.0.1:",
                  ": the gateway is stopping (between calls)");
    expect_logged(log, "info: dropped registration of program SPARE from 127.0.0.1:",
                  ": the gateway is stopping (0 idle, 0 busy)");
    expect_no_peer_blamed(log);
}

}  // namespace
}  // namespace nym::gw::test
