// nymgw against peers that flood, stall or vanish: logon floods and the
// password check queue, a caller or server that holds its session without
// sending or taking whole frames, a caller that holds its session without
// a call, and a program whose only server has gone.
// Each test runs the real gateway (and where it matters a real nymfiler)
// and is bounded well under a minute.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "gateway_process.h"
#include "password.h"
#include "raw_client.h"
#include "support/process.h"

namespace nym::gw::test {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;
using ClockType = std::chrono::steady_clock;

constexpr const char *kPassword = "open sesame";

std::string refusal_key(const std::optional<Frame> &got) {
    return got ? std::string(got->refusal().key) : "(no frame)";
}

long long ms_since(ClockType::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ClockType::now() - start).count();
}

std::size_t count_of(const std::string &text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

proto::Bytes logon_frame(std::string_view password) {
    proto::Bytes bytes;
    proto::write_logon(bytes, {"000", "ADMIN", password, "E"});
    return bytes;
}

class SessionFaults : public ::testing::Test {
protected:
    void start(const std::string &config) { gateway_ = std::make_unique<GatewayProcess>(config); }
    void start_with_users(const std::string &config) {
        ASSERT_TRUE(start_password_hashing());
        const auto hash = hash_password(kPassword);
        ASSERT_TRUE(hash);
        gateway_ = std::make_unique<GatewayProcess>(
            "users_file = users\n" + config,
            std::vector<std::pair<std::string, std::string>>{{"users", "000 ADMIN " + *hash + "\n"}});
    }
    void TearDown() override {
        filers_.clear();
        if (gateway_) {
            EXPECT_EQ(gateway_->stop(SIGTERM), 0);
        }
    }
    std::uint16_t port() const { return gateway_->port(); }

    std::unique_ptr<RawClient> registered(std::string_view program) {
        auto server = std::make_unique<RawClient>(port());
        const auto answer = server->register_program(program);
        EXPECT_TRUE(answer && answer->type == FrameType::registered) << refusal_key(answer);
        return server;
    }
    std::unique_ptr<RawClient> opened(std::string_view program) {
        auto caller = std::make_unique<RawClient>(port());
        const auto answer = caller->open_program(program);
        EXPECT_TRUE(answer && answer->type == FrameType::opened) << refusal_key(answer);
        return caller;
    }
    // Registrations of program the gateway has logged.
    std::size_t registrations(std::string_view program) const {
        return count_of(gateway_->log(), "registered program " + std::string(program) + " from");
    }
    bool wait_for_registrations(std::string_view program, std::size_t count) const {
        return wait_until([&] { return registrations(program) >= count; }, 30s);
    }
    // A real nymfiler registered under program; its output goes to a file.
    void start_filer(const std::string &program) {
        BackgroundOptions options;
        filer_dir_ = make_temp_dir();
        options.stdout_path = filer_dir_ + "/filer.out";
        options.stderr_path = options.stdout_path;
        options.cwd = filer_dir_;
        const std::size_t before = registrations(program);
        filers_.push_back(std::make_unique<BackgroundProcess>(
            NYMFILER_PATH,
            std::vector<std::string>{"-a", program, "-g", "127.0.0.1", "-x", std::to_string(port())},
            options));
        ASSERT_TRUE(wait_for_registrations(program, before + 1)) << gateway_->log();
    }
    std::string filer_output() const {
        std::string text;
        if (FILE *file = std::fopen((filer_dir_ + "/filer.out").c_str(), "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
            std::fclose(file);
        }
        return text;
    }

    // Connections that each send their LOGON and close at once: the gateway
    // reads the frame, then the end of the stream.
    void logon_and_close(int count) {
        const auto bytes = logon_frame("not the password");
        for (int i = 0; i < count; ++i) {
            RawClient flood(port());
            flood.send(preamble());
            flood.send(bytes);
            flood.read_bytes(proto::kPreambleSize);  // nothing unread when we close
        }
    }

    std::unique_ptr<GatewayProcess> gateway_;
    std::string filer_dir_;
    std::vector<std::unique_ptr<BackgroundProcess>> filers_;
};

// ---- Logon floods -----------------------------------------------------------

// Regression: every LOGON queued a password check, also for connections
// that had already gone, so a few hundred of them held a right logon back
// past its logon time.
TEST_F(SessionFaults, LogonsOfConnectionsThatHaveGoneAreNotChecked) {
    start_with_users("max_connections = 4000\n");
    logon_and_close(600);
    const auto begun = ClockType::now();
    RawClient right(port());
    const auto answer = right.logon("000", "ADMIN", kPassword);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, FrameType::opened) << refusal_key(answer);
    EXPECT_LT(ms_since(begun), 5000) << "a right logon waited behind the checks of gone connections";
    EXPECT_TRUE(gateway_->wait_for_log("before its password was checked")) << gateway_->log();
}

// A LOGON followed by the end of the caller's stream (a half-close, or a
// close) is taken for a caller that has gone: its check is dropped unrun
// and the connection closed without an answer, as docs/protocol.md says.
// Nobody could use the logon connection anyway: its calls come after the
// answer, on the half that is shut.
TEST_F(SessionFaults, AHalfClosedLogonIsTakenForGone) {
    start_with_users("");
    RawClient half(port());
    half.exchange_preambles();
    half.send(logon_frame(kPassword));
    half.shut_write();
    EXPECT_FALSE(half.read_frame()) << "an answer to a half-closed logon";
    EXPECT_TRUE(gateway_->wait_for_log("before its password was checked")) << gateway_->log();
}

// Regression: every logon of a flood wrote its own log line ("ended before
// its password was checked", "refused logon"). They are limited per peer
// like the other refusals, and what is dropped is counted.
TEST_F(SessionFaults, LogonFloodIsLoggedWithCounts) {
    start_with_users("max_connections = 4000\n");
    constexpr int kFlood = 600;
    logon_and_close(kFlood);
    ASSERT_TRUE(gateway_->wait_for_log("more like this dropped")) << gateway_->log();
    const std::string log = gateway_->log();
    std::size_t lines = 0;
    for (std::size_t at = log.find("before its password was checked"); at != std::string::npos;
         at = log.find("before its password was checked", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, static_cast<std::size_t>(kFlood) / 2) << log;
}

// Logons still open wait for their check in a bounded queue; one more is
// refused at once, with the limit named, and the queued ones are answered.
TEST_F(SessionFaults, LogonsOverTheQueueLimitAreRefusedAtOnce) {
    start_with_users("max_queued_logons = 2\n");
    constexpr int kLogons = 12;
    std::vector<std::unique_ptr<RawClient>> waiting;
    const auto right = logon_frame(kPassword);
    for (int i = 0; i < kLogons; ++i) {
        waiting.push_back(std::make_unique<RawClient>(port()));
        waiting.back()->exchange_preambles();
        waiting.back()->send(right);
    }
    int opened = 0, limited = 0;
    for (auto &client : waiting) {
        const auto got = client->read_frame();
        ASSERT_TRUE(got);
        if (got->type == FrameType::opened) {
            ++opened;
            continue;
        }
        ASSERT_EQ(got->type, FrameType::error) << proto::frame_type_name(got->type);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_LIMIT");
        EXPECT_EQ(got->refusal().message,
                  "too many logons wait for their password check (max_queued_logons 2)");
        ++limited;
    }
    EXPECT_GE(opened, 3);  // one being checked and two queued at any time
    EXPECT_GE(limited, 1);
    EXPECT_EQ(opened + limited, kLogons);
}

// Regression: SIGTERM waited until every queued password check had run.
TEST_F(SessionFaults, SigtermDuringALogonFloodDropsTheQueuedChecks) {
    struct FloodCase {
        const char *name;
        const char *config;
        int stay_open;  // logons that stay open
        int close_at_once;
    };
    const FloodCase cases[] = {
        {"logons that close at once", "max_connections = 4000\n", 0, 600},
        {"logons that stay open",
         "max_connections = 4000\nmax_queued_logons = 1000\nlogon_timeout_ms = 60000\n", 300, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_with_users(c.config);
        std::vector<std::unique_ptr<RawClient>> open;
        const auto bytes = logon_frame("not the password");
        for (int i = 0; i < c.stay_open; ++i) {
            open.push_back(std::make_unique<RawClient>(port()));
            open.back()->send(preamble());
            open.back()->send(bytes);
            open.back()->read_bytes(proto::kPreambleSize);
        }
        logon_and_close(c.close_at_once);
        const auto begun = ClockType::now();
        EXPECT_EQ(gateway_->stop(SIGTERM), 0);
        EXPECT_LT(ms_since(begun), 3000) << "SIGTERM waited for the queued password checks";
        gateway_.reset();
    }
}

// ---- A caller or server that holds its session ------------------------------

// A caller that sends its CALL one byte at a time: once a frame has taken
// frame_timeout_ms since its first byte, the session ends with an ERROR to
// both sides, the server (a real nymfiler) registers again and serves the
// next caller. The same when the caller was paired after waiting for a busy
// server.
TEST_F(SessionFaults, CallerTricklingAFrameLosesItsServer) {
    const std::string expected =
        "the caller of program TRICKLE did not send a whole frame within 1000 ms of its first byte";
    for (const bool waited_first : {false, true}) {
        SCOPED_TRACE(waited_first ? "paired after waiting" : "paired at once");
        start("frame_timeout_ms = 1000\nbusy_wait_ms = 20000\n");
        start_filer("TRICKLE");
        std::unique_ptr<RawClient> first;
        std::unique_ptr<RawClient> caller = std::make_unique<RawClient>(port());
        if (waited_first) {
            first = opened("TRICKLE");
            caller->exchange_preambles();
            proto::Bytes open;
            proto::write_open(open, "TRICKLE");
            caller->send(open);
            ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program TRICKLE"));
            first.reset();  // nymfiler registers again and is paired with the waiting caller
            const auto got = caller->read_frame();
            ASSERT_TRUE(got && got->type == FrameType::opened) << refusal_key(got);
        } else {
            const auto got = caller->open_program("TRICKLE");
            ASSERT_TRUE(got && got->type == FrameType::opened) << refusal_key(got);
        }
        const std::size_t before = registrations("TRICKLE");
        const auto frame_bytes =
            call("ZQEL_WRITE_FILE", {{"FILE", 0, filer_dir_ + "/never.txt"}}, {{"FILEDATA", 0, 80, 1}});
        const auto begun = ClockType::now();
        std::optional<Frame> answer;
        for (std::size_t i = 0; i < frame_bytes.size(); ++i) {
            caller->send(proto::Bytes{frame_bytes[i]});
            std::this_thread::sleep_for(300ms);
            if (gateway_->log().find("session ended: program TRICKLE") != std::string::npos) break;
        }
        answer = caller->read_frame();
        ASSERT_TRUE(answer) << gateway_->log();
        ASSERT_EQ(answer->type, FrameType::error) << proto::frame_type_name(answer->type);
        EXPECT_EQ(answer->refusal().key, "NYM_ERROR_TIMEOUT");
        EXPECT_EQ(answer->refusal().message, expected);
        EXPECT_LT(ms_since(begun), 6000);
        EXPECT_TRUE(caller->wait_closed());
        // The server heard why, and is back for the next caller.
        ASSERT_TRUE(wait_for_registrations("TRICKLE", before + 1)) << gateway_->log();
        EXPECT_NE(filer_output().find(expected), std::string::npos) << filer_output();
        auto next = opened("TRICKLE");
        TearDown();
        gateway_.reset();
    }
}

// A caller that calls and then never reads: the server's large reply
// cannot be written. Once a frame has waited frame_timeout_ms to be taken,
// the session ends, the server (still reading) gets the ERROR, and the
// program serves other callers again.
TEST_F(SessionFaults, CallerThatDoesNotReadLosesItsServer) {
    start("frame_timeout_ms = 1000\n");
    auto server = registered("BIGREPLY");
    auto caller = opened("BIGREPLY");
    ASSERT_TRUE(server->read_frame());  // SESSION
    caller->send(call("F"));
    caller->send(empty(FrameType::call_end));
    auto got = server->read_frame();
    ASSERT_TRUE(got && got->type == FrameType::call);
    got = server->read_frame();
    ASSERT_TRUE(got && got->type == FrameType::call_end);

    constexpr std::uint32_t kWidth = 1024;
    constexpr std::uint64_t kTableBytes = std::uint64_t{64} << 20;
    const std::string lines(proto::kTableChunkBytes, 'r');
    const proto::Bytes chunk = table_data(0, lines);
    server->send(reply({{"T", 0, kWidth, kTableBytes / kWidth}}));
    // Push until nothing more is taken for a while: the caller reads nothing.
    std::size_t offset = 0;
    for (std::uint64_t sent = 0; sent < kTableBytes / lines.size();) {
        const auto n = server->send_without_waiting(chunk.data() + offset, chunk.size() - offset);
        offset += n;
        if (offset == chunk.size()) {
            ++sent;
            offset = 0;
        }
        if (n == 0 &&
            (!server->writable_within(500) || gateway_->log().find("session ended") != std::string::npos))
            break;
    }
    const auto begun = ClockType::now();
    got = server->read_frame();
    ASSERT_TRUE(got) << gateway_->log();
    ASSERT_EQ(got->type, FrameType::error) << proto::frame_type_name(got->type);
    EXPECT_EQ(got->refusal().key, "NYM_ERROR_TIMEOUT");
    EXPECT_EQ(got->refusal().message, "the caller of program BIGREPLY did not take a frame within 1000 ms");
    EXPECT_LT(ms_since(begun), 10000);
    EXPECT_TRUE(gateway_->wait_for_log("session ended: program BIGREPLY"));
    auto again = registered("BIGREPLY");
    auto next = opened("BIGREPLY");
    ASSERT_TRUE(again->read_frame());  // SESSION
}

// The same with a real nymfiler, which sends the table of ZQEL_WRITE_FILE
// back: it is blocked in its send when the session ends, and must register
// again for the next caller.
TEST_F(SessionFaults, CallerThatDoesNotReadFreesNymfiler) {
    start("frame_timeout_ms = 1000\nbusy_wait_ms = 200\n");
    start_filer("FILER");
    auto caller = opened("FILER");
    const std::size_t before = registrations("FILER");
    constexpr std::uint32_t kWidth = 1000;
    constexpr std::uint32_t kLines = 64 * 1024;  // 64 MB back
    const std::string lines(proto::kTableChunkBytes / kWidth * kWidth, 'w');
    caller->send(
        call("ZQEL_WRITE_FILE", {{"FILE", 0, filer_dir_ + "/big.txt"}}, {{"FILEDATA", 0, kWidth, kLines}}));
    std::uint64_t left = std::uint64_t{kWidth} * kLines;
    while (left > 0) {
        const auto size = std::min<std::uint64_t>(left, lines.size());
        caller->send(table_data(0, std::string_view(lines).substr(0, size)));
        left -= size;
    }
    caller->send(empty(FrameType::call_end));
    // The caller reads nothing from here on.
    ASSERT_TRUE(gateway_->wait_for_log("did not take a frame within 1000 ms")) << gateway_->log();
    ASSERT_TRUE(wait_for_registrations("FILER", before + 1)) << gateway_->log() << filer_output();
    auto next = opened("FILER");
}

// A server that sends half a frame and then nothing: its caller gets the
// ERROR in time.
TEST_F(SessionFaults, ServerTricklingAFrameEndsTheSession) {
    start("frame_timeout_ms = 1000\n");
    auto server = registered("SLOWSERVER");
    auto caller = opened("SLOWSERVER");
    ASSERT_TRUE(server->read_frame());  // SESSION
    caller->send(call("F"));
    caller->send(empty(FrameType::call_end));
    ASSERT_TRUE(server->read_frame());
    ASSERT_TRUE(server->read_frame());
    const auto head = reply();
    server->send(proto::Bytes(head.begin(), head.begin() + 5));
    const auto begun = ClockType::now();
    const auto got = caller->read_frame();
    ASSERT_TRUE(got) << gateway_->log();
    ASSERT_EQ(got->type, FrameType::error) << proto::frame_type_name(got->type);
    EXPECT_EQ(got->refusal().key, "NYM_ERROR_TIMEOUT");
    EXPECT_EQ(got->refusal().message,
              "server of program SLOWSERVER did not send a whole frame within 1000 ms of its first byte");
    EXPECT_LT(ms_since(begun), 6000);
    EXPECT_TRUE(server->wait_closed());
}

// A frame begun before any session (by an idle server, or by a caller that
// waits for a busy one) must be whole within frame_timeout_ms too: the peer
// gets an ERROR saying so and its link closes.
TEST_F(SessionFaults, FrameTrickledBeforeASessionEndsTheLink) {
    struct Case {
        const char *name;
        bool caller;
    };
    for (const Case &each : {Case{"idle server", false}, Case{"waiting caller", true}}) {
        SCOPED_TRACE(each.name);
        start("frame_timeout_ms = 1000\nbusy_wait_ms = 20000\n");
        auto server = registered("EARLY");
        std::unique_ptr<RawClient> busy;
        std::unique_ptr<RawClient> peer;
        if (each.caller) {
            busy = opened("EARLY");
            peer = std::make_unique<RawClient>(port());
            peer->exchange_preambles();
            proto::Bytes open;
            proto::write_open(open, "EARLY");
            peer->send(open);
            ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program EARLY")) << gateway_->log();
        }
        RawClient &trickler = each.caller ? *peer : *server;
        const auto head = call("F");
        trickler.send(proto::Bytes(head.begin(), head.begin() + 5));
        const auto begun = ClockType::now();
        std::optional<Frame> got = trickler.read_frame();
        // An idle server may be asked whether it is alive first.
        while (got && got->type == FrameType::ping) got = trickler.read_frame();
        ASSERT_TRUE(got) << gateway_->log();
        ASSERT_EQ(got->type, FrameType::error) << proto::frame_type_name(got->type);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_PROTOCOL");
        EXPECT_EQ(got->refusal().message, "protocol error: no whole frame within 1000 ms of its first byte");
        EXPECT_LT(ms_since(begun), 6000);
        EXPECT_TRUE(trickler.wait_closed());
        busy.reset();
        peer.reset();
        server.reset();
        TearDown();
        gateway_.reset();
    }
}

// ---- A session without a call ---------------------------------------------

// The answer to a call made by a raw caller: the types of the frames up to
// REPLY_END, and the outcome it gives.
struct CallAnswer {
    std::string types;
    proto::Outcome outcome = proto::Outcome::failure;
};

CallAnswer answer_of(RawClient &caller) {
    CallAnswer answer;
    for (;;) {
        const auto got = caller.read_frame();
        if (!got) return answer;
        answer.types += std::string(proto::frame_type_name(got->type)) + " ";
        if (got->type == FrameType::error) return answer;
        if (got->type == FrameType::reply_end) {
            proto::ReplyEnd end;
            EXPECT_TRUE(proto::read_reply_end(got->payload, end));
            answer.outcome = end.outcome;
            return answer;
        }
    }
}

std::string error_of(const std::optional<Frame> &got) {
    if (!got) return "(closed)";
    if (got->type != FrameType::error) return proto::frame_type_name(got->type);
    const auto refusal = got->refusal();
    return std::string(refusal.key) + ": " + std::string(refusal.message);
}

// Regression: a caller that opened a program and then sent nothing held its
// server for ever, so with one server the next caller was refused as busy.
// Past session_idle_timeout_ms without a call the gateway ends the session:
// both ends learn why, the server (a real nymfiler) registers again and
// serves the caller that waited for it.
TEST_F(SessionFaults, SessionWithoutACallEndsAndItsServerServesTheNext) {
    start("session_idle_timeout_ms = 500\nbusy_wait_ms = 20000\n");
    start_filer("IDLE");
    auto idle = opened("IDLE");
    RawClient next(port());
    next.exchange_preambles();
    proto::Bytes open;
    proto::write_open(open, "IDLE");
    next.send(open);
    ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program IDLE")) << gateway_->log();

    const std::string why = "the gateway ended the session: no call for 500 ms (session_idle_timeout_ms)";
    EXPECT_EQ(error_of(idle->read_frame()), "NYM_ERROR_CLOSED: " + why);
    EXPECT_TRUE(idle->wait_closed());
    const auto begun = ClockType::now();
    const auto paired = next.read_frame();
    ASSERT_TRUE(paired && paired->type == FrameType::opened) << refusal_key(paired) << gateway_->log();
    EXPECT_LT(ms_since(begun), 5000) << "the caller waited for more than the server's return";
    EXPECT_TRUE(wait_until([&] { return filer_output().find(why) != std::string::npos; }, 10s))
        << filer_output();

    // The next caller is served: its line reaches the file.
    const std::string line(80, 'x');
    const std::string target = filer_dir_ + "/served.txt";
    next.send(call("ZQEL_WRITE_FILE", {{"FILE", 0, target}}, {{"FILEDATA", 0, 80, 1}}));
    next.send(table_data(0, line));
    next.send(empty(FrameType::call_end));
    EXPECT_EQ(answer_of(next).outcome, proto::Outcome::ok) << gateway_->log() << filer_output();
    const std::string log = gateway_->log();
    EXPECT_NE(log.find("info: session ended: program IDLE, caller 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": no call for 500 ms (session_idle_timeout_ms)\n"), std::string::npos) << log;
}

// The idle time counts only while no call is in flight: a call that runs
// for longer than it, and pauses shorter than it between calls, keep the
// session; the time counts again from each reply, and once it has passed
// without a call both ends get the ERROR.
TEST_F(SessionFaults, IdleTimeCountsOnlyBetweenCalls) {
    constexpr auto kIdle = 600ms;
    start("session_idle_timeout_ms = " + std::to_string(kIdle.count()) + "\n");
    auto server = registered("LONGCALL");
    auto caller = opened("LONGCALL");
    ASSERT_TRUE(server->read_frame());  // SESSION
    const auto one_call = [&](std::chrono::milliseconds takes) {
        std::this_thread::sleep_for(kIdle * 2 / 5);  // a pause below the idle time
        caller->send(call("F"));
        caller->send(empty(FrameType::call_end));
        auto got = server->read_frame();
        ASSERT_TRUE(got && got->type == FrameType::call) << gateway_->log();
        got = server->read_frame();
        ASSERT_TRUE(got && got->type == FrameType::call_end) << gateway_->log();
        std::this_thread::sleep_for(takes);
        server->send(reply());
        server->send(reply_end(proto::Outcome::ok));
        const auto answer = answer_of(*caller);
        EXPECT_EQ(answer.types, "REPLY REPLY_END ") << gateway_->log();
    };
    one_call(kIdle * 5 / 2);
    one_call(0ms);
    one_call(kIdle * 3 / 2);
    const auto replied = ClockType::now();
    const std::string why = "NYM_ERROR_CLOSED: the gateway ended the session: no call for " +
                            std::to_string(kIdle.count()) + " ms (session_idle_timeout_ms)";
    EXPECT_EQ(error_of(caller->read_frame()), why);
    EXPECT_GE(ms_since(replied), kIdle.count() - 100);
    EXPECT_LT(ms_since(replied), 5000);
    EXPECT_EQ(error_of(server->read_frame()), why);
    EXPECT_TRUE(server->wait_closed());
    EXPECT_EQ(count_of(gateway_->log(), "session ended"), 1u) << gateway_->log();
}

// ---- A program whose only server has ended ---------------------------------

// Regression: a caller that came just after the only server of its program
// had gone waited busy_wait_ms and was then told "busy"; it is told at once
// that the program is not registered. A server that is coming back after
// its session is still waited for.
TEST_F(SessionFaults, ProgramWhoseOnlyServerEndedIsNotRegisteredAtOnce) {
    start("busy_wait_ms = 10000\nreregister_grace_ms = 3000\n");
    const std::string message = "program GONE is not registered at the gateway";
    auto expect_not_registered_at_once = [&] {
        const auto begun = ClockType::now();
        RawClient late(port());
        const auto got = late.open_program("GONE");
        ASSERT_TRUE(got);
        ASSERT_EQ(got->type, FrameType::refused);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_NOT_REGISTERED");
        EXPECT_EQ(got->refusal().message, message);
        EXPECT_LT(ms_since(begun), 1500);
    };
    {
        SCOPED_TRACE("the server ended its connection during the session");
        auto server = registered("GONE");
        auto caller = opened("GONE");
        ASSERT_TRUE(server->read_frame());
        server.reset();
        const auto got = caller->read_frame();
        ASSERT_TRUE(got && got->type == FrameType::error);
        expect_not_registered_at_once();
    }
    {
        SCOPED_TRACE("the server came back after its session, then went while idle");
        auto server = registered("GONE");
        auto caller = opened("GONE");
        ASSERT_TRUE(server->read_frame());
        caller.reset();
        EXPECT_TRUE(server->wait_closed());
        server = registered("GONE");
        server.reset();
        ASSERT_TRUE(gateway_->wait_for_log("dropped registration of program GONE"));
        expect_not_registered_at_once();
    }
    {
        SCOPED_TRACE("the server does not come back after its session");
        auto server = registered("GONE");
        auto caller = opened("GONE");
        ASSERT_TRUE(server->read_frame());
        caller.reset();
        EXPECT_TRUE(server->wait_closed());
        // Within the grace the caller waits for the server; once the grace
        // is over without it, the caller is told at once.
        const auto begun = ClockType::now();
        RawClient waiting(port());
        const auto got = waiting.open_program("GONE");
        ASSERT_TRUE(got);
        ASSERT_EQ(got->type, FrameType::refused);
        EXPECT_EQ(got->refusal().key, "NYM_ERROR_NOT_REGISTERED");
        EXPECT_EQ(got->refusal().message, message);
        EXPECT_LT(ms_since(begun), 5000);
        expect_not_registered_at_once();
    }
    {
        SCOPED_TRACE("the server comes back after its session");
        auto server = registered("GONE");
        auto caller = opened("GONE");
        ASSERT_TRUE(server->read_frame());
        caller.reset();
        EXPECT_TRUE(server->wait_closed());
        RawClient waiting(port());
        waiting.exchange_preambles();
        proto::Bytes open;
        proto::write_open(open, "GONE");
        waiting.send(open);
        ASSERT_TRUE(gateway_->wait_for_log("waits for a server of program GONE"));
        auto back = registered("GONE");
        const auto got = waiting.read_frame();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, FrameType::opened) << refusal_key(got);
    }
}

}  // namespace
}  // namespace nym::gw::test
