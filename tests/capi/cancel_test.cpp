// Ending waits from outside and bounding them: NymCancel from another
// thread and from a signal handler, on a caller in a long call and on a
// server waiting for calls; NymSetCallTimeout; NymSetWaitCheck on NymOpen
// and NymAccept, which have no handle yet. This test process is caller and
// server at once, through a real nymgw.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "e2e/nym_network.h"
#include "library_server.h"
#include "nym.h"
#include "support/test_certs.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: a cancelled wait ends at once; this only keeps a busy machine
// from failing the test.
constexpr milliseconds kPromptly{2000};

// Z_HOLD: answers once the test lets it go (or after half a minute).
std::atomic<int> g_held{0};
std::atomic<bool> g_let_go{false};

int32_t hold(ConnectionHandle handle) {
    ++g_held;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!g_let_go && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
    return NymSendData(handle, nullptr, nullptr);
}

int32_t quick(ConnectionHandle handle) {
    return NymSendData(handle, nullptr, nullptr);
}

// A server waiting in NymDispatch on a thread of its own, cancelled from
// this one: the dispatch ends promptly with NYM_ERROR_CANCELLED.
void expect_dispatch_cancelled(ConnectionHandle server) {
    std::atomic<int32_t> result{-1};
    std::string key;
    std::atomic<bool> done{false};
    std::thread dispatching([&] {
        result = NymDispatch(server);
        key = last_error().key;
        done = true;
    });
    std::this_thread::sleep_for(milliseconds(100));  // let it start waiting
    const auto cancelled_at = Clock::now();
    EXPECT_EQ(NymCancel(server), 0);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, kPromptly));
    EXPECT_LT(Clock::now() - cancelled_at, kPromptly);
    dispatching.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(key, "NYM_ERROR_CANCELLED");
}

// What the SIGUSR1 handler cancels.
std::atomic<ConnectionHandle> g_to_cancel{0};
std::atomic<int32_t> g_cancel_result{-1};

void cancel_on_signal(int) {
    g_cancel_result = NymCancel(g_to_cancel);
}

class Cancelling : public ::testing::Test {
protected:
    void SetUp() override {
        g_held = 0;
        g_let_go = false;
        ASSERT_EQ(NymInstallFunction("Z_HOLD", hold, "answers when the test lets it go"), 0);
        ASSERT_EQ(NymInstallFunction("Z_QUICK", quick, "answers at once"), 0);
        ASSERT_EQ(::setenv("NYM_INI", net_.path("zolnym.ini").c_str(), 1), 0);
        server_ =
            std::make_unique<LibraryServer>(NymAccept, registration_args(NymNetwork::kFilerDestination));
        ASSERT_NE(server_->handle(), 0) << last_error_text();
        server_->serve();
        caller_ = NymOpenDestination(NymNetwork::kFilerDestination);
        ASSERT_NE(caller_, 0) << last_error_text();
    }
    void TearDown() override {
        g_let_go = true;
        if (caller_ != 0) NymClose(caller_);
        net_.stop_gateway();
        server_.reset();
        ::unsetenv("NYM_INI");
    }

    int32_t call(const char *function) {
        return NymCallReceive(caller_, function, nullptr, nullptr, nullptr, nullptr);
    }
    // Calls Z_HOLD while cancel runs on another thread once the handler
    // holds the call; gives the call's result and how long it took after
    // the cancel.
    int32_t call_cancelled_by(const std::function<void()> &cancel, Clock::duration &after_cancel) {
        Clock::time_point cancelled_at;
        std::thread canceller([&] {
            if (wait_until([] { return g_held > 0; }, NymNetwork::kStepLimit)) {
                cancelled_at = Clock::now();
                cancel();
            }
        });
        const int32_t result = call("Z_HOLD");
        after_cancel = Clock::now() - cancelled_at;
        canceller.join();
        return result;
    }

    NymNetwork net_{"cancel"};
    std::unique_ptr<LibraryServer> server_;
    ConnectionHandle caller_ = 0;
};

TEST_F(Cancelling, ACancelledCallEndsAtOnceAndTheGatewaySeesTheCallerGo) {
    struct sigaction action {};
    action.sa_handler = cancel_on_signal;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
    const struct {
        const char *what;
        std::function<void(ConnectionHandle)> cancel;
    } cases[] = {
        {"from another thread", [](ConnectionHandle h) { EXPECT_EQ(NymCancel(h), 0); }},
        {"from a signal handler",
         [](ConnectionHandle h) {
             g_to_cancel = h;
             // Sent to the process: any of its threads may take it.
             ::kill(::getpid(), SIGUSR1);
         }},
        {"every connection at once", [](ConnectionHandle) { EXPECT_EQ(NymCancel(0), 0); }},
    };
    std::size_t ended = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (caller_ == 0) caller_ = NymOpenDestination(NymNetwork::kFilerDestination);
        ASSERT_NE(caller_, 0) << last_error_text();
        g_held = 0;
        Clock::duration after{};
        const ConnectionHandle h = caller_;
        EXPECT_EQ(call_cancelled_by([&] { c.cancel(h); }, after), NYM_CALL_FAILURE);
        const ErrorInfo e = last_error();
        EXPECT_STREQ(e.key, "NYM_ERROR_CANCELLED");
        EXPECT_STREQ(e.status, "NymCallReceive");
        EXPECT_LT(after, kPromptly);
        // The handle stays until NymClose; the connection is over.
        EXPECT_EQ(call("Z_QUICK"), NYM_CALL_FAILURE);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_CANCELLED");
        EXPECT_EQ(NymClose(caller_), 0);
        caller_ = 0;
        EXPECT_TRUE(net_.wait_for_log("the caller closed", ++ended)) << net_.gateway_log();
        // The server's handler still holds its call: let it go, and wait
        // for the server to register again.
        g_let_go = true;
        server_.reset();
        g_let_go = false;
        server_ =
            std::make_unique<LibraryServer>(NymAccept, registration_args(NymNetwork::kFilerDestination));
        ASSERT_NE(server_->handle(), 0) << last_error_text();
        server_->serve();
    }
    EXPECT_EQ(g_cancel_result, 0);
    ::sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(Cancelling, ACancelBetweenCallsFailsTheNextCallWithoutSendingIt) {
    ASSERT_EQ(call("Z_QUICK"), NYM_CALL_OK) << last_error_text();
    ASSERT_EQ(NymCancel(caller_), 0);
    EXPECT_EQ(call("Z_HOLD"), NYM_CALL_FAILURE);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_CANCELLED");
    EXPECT_EQ(g_held, 0);
    // The quick call counts once the server's dispatch has returned.
    wait_until([&] { return server_->served() >= 1; }, kPromptly);
    EXPECT_EQ(server_->served(), 1);
}

TEST_F(Cancelling, UnknownHandlesAreNotCancelled) {
    ErrorInfo before = last_error();
    EXPECT_EQ(NymCancel(caller_ + 1000), 1);
    EXPECT_EQ(NymCancel(-1), 1);
    // The last-error record is left alone.
    const ErrorInfo after = last_error();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    NymClose(caller_);
    EXPECT_EQ(NymCancel(caller_), 1);
    caller_ = 0;
}

TEST_F(Cancelling, ACancelledServerStopsWaitingForCalls) {
    // A second registration, waiting in NymDispatch on a thread of its own.
    LibraryServer idle(NymAccept, registration_args(NymNetwork::kFilerDestination));
    ASSERT_NE(idle.handle(), 0) << last_error_text();
    ASSERT_TRUE(net_.wait_for_registrations(2));
    expect_dispatch_cancelled(idle.handle());
    EXPECT_TRUE(net_.wait_for_log("dropped registration of program " + net_.program_id()))
        << net_.gateway_log();
    // The other server still serves.
    EXPECT_EQ(call("Z_QUICK"), NYM_CALL_OK) << last_error_text();
}

TEST_F(Cancelling, ACallTimeoutOfTheConnectionEndsALongCall) {
    EXPECT_EQ(NymSetCallTimeout(caller_, 300), 0);
    EXPECT_EQ(NymSetCallTimeout(caller_, 400), 300);
    ASSERT_EQ(call("Z_QUICK"), NYM_CALL_OK) << last_error_text();
    const auto start = Clock::now();
    EXPECT_EQ(call("Z_HOLD"), NYM_CALL_FAILURE);
    const auto took = Clock::now() - start;
    const ErrorInfo e = last_error();
    EXPECT_STREQ(e.key, "NYM_ERROR_TIMEOUT");
    EXPECT_NE(std::strstr(e.message, "did not end within 400 ms"), nullptr) << e.message;
    EXPECT_GE(took, milliseconds(400));
    EXPECT_LT(took, milliseconds(400) + kPromptly);
    EXPECT_EQ(call("Z_QUICK"), NYM_CALL_FAILURE);  // the connection is closed
}

TEST_F(Cancelling, CallTimeoutsOutOfRangeOrOnOtherHandlesAreRefused) {
    const struct {
        const char *what;
        ConnectionHandle handle;
        int32_t milliseconds;
        const char *key;
    } cases[] = {
        {"negative", caller_, -1, "NYM_ERROR_ARGUMENT"},
        {"over an hour", caller_, 3600001, "NYM_ERROR_ARGUMENT"},
        {"unknown handle", caller_ + 1000, 100, "NYM_ERROR_HANDLE"},
        {"a server's connection", server_->handle(), 100, "NYM_ERROR_HANDLE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NymSetCallTimeout(c.handle, c.milliseconds), -1);
        EXPECT_STREQ(last_error().key, c.key);
        EXPECT_STREQ(last_error().status, "NymSetCallTimeout");
    }
    EXPECT_EQ(NymSetCallTimeout(caller_, 3600000), 0);
    EXPECT_EQ(NymSetCallTimeout(caller_, 0), 3600000);
}

// A wait check that asks to stop once the test says so; counts its calls.
struct StopWhenTold {
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
};

int32_t stop_when_told(void *context) {
    auto *s = static_cast<StopWhenTold *>(context);
    ++s->asked;
    return s->stop ? 1 : 0;
}

// Runs operation on a thread with the wait check installed, tells it to
// stop after a while, and checks that the operation ended promptly with
// NYM_ERROR_CANCELLED.
void expect_cancelled_by_wait_check(const std::function<int32_t()> &operation, const char *status) {
    StopWhenTold check;
    std::atomic<bool> done{false};
    int32_t result = -1;
    ErrorInfo error{};
    std::thread waiting([&] {
        EXPECT_EQ(NymSetWaitCheck(stop_when_told, &check, 20), 0);
        result = operation();
        error = last_error();
        EXPECT_EQ(NymSetWaitCheck(nullptr, nullptr, 0), 0);
        done = true;
    });
    // The check is asked while the operation waits, and the wait goes on.
    EXPECT_TRUE(wait_until([&] { return check.asked >= 5; }, NymNetwork::kStepLimit));
    EXPECT_FALSE(done);
    const auto told = Clock::now();
    check.stop = true;
    EXPECT_TRUE(wait_until([&] { return done.load(); }, kPromptly));
    EXPECT_LT(Clock::now() - told, kPromptly);
    waiting.join();
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(error.key, "NYM_ERROR_CANCELLED");
    EXPECT_STREQ(error.status, status);
}

// Over TLS a receive without a time limit waits inside OpenSSL's read; a
// cancel ends it there too, for a caller in a call and for a server waiting
// for calls, and says it was cancelled (not that the gateway closed).
TEST(CancellingOverTls, ACallAndAServerWaitingInTheirTlsReadsEndAtOnce) {
    const TestCerts &certs = test_certs();
    NymNetwork net(
        "cancel-tls", {},
        "tls_cert_file = " + certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") + "\n");
    net.add_destination("TLSFILER", "TLS=ON\nTLS_CA_FILE=" + certs.ca() + "\n");
    ASSERT_EQ(NymInstallFunction("Z_HOLD", hold, "answers when the test lets it go"), 0);
    ASSERT_EQ(::setenv("NYM_INI", net.path("zolnym.ini").c_str(), 1), 0);
    g_held = 0;
    g_let_go = false;
    auto server = std::make_unique<LibraryServer>(NymAccept, registration_args("TLSFILER"));
    ASSERT_NE(server->handle(), 0) << last_error_text();
    server->serve();
    LibraryServer idle(NymAccept, registration_args("TLSFILER"));
    ASSERT_NE(idle.handle(), 0) << last_error_text();
    ASSERT_TRUE(net.wait_for_registrations(2));

    const ConnectionHandle caller = NymOpenDestination("TLSFILER");
    ASSERT_NE(caller, 0) << last_error_text();
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
        if (wait_until([] { return g_held > 0; }, NymNetwork::kStepLimit)) {
            cancelled_at = Clock::now();
            EXPECT_EQ(NymCancel(caller), 0);
        }
    });
    EXPECT_EQ(NymCallReceive(caller, "Z_HOLD", nullptr, nullptr, nullptr, nullptr), NYM_CALL_FAILURE);
    const auto call_after = Clock::now() - cancelled_at;
    const ErrorInfo call_error = last_error();
    canceller.join();
    EXPECT_STREQ(call_error.key, "NYM_ERROR_CANCELLED") << call_error.message;
    EXPECT_LT(call_after, kPromptly);

    // The second registration waits for calls in NymDispatch (the first
    // one's session holds the only caller).
    expect_dispatch_cancelled(idle.handle());

    NymClose(caller);
    g_let_go = true;
    net.stop_gateway();
    server.reset();
    ::unsetenv("NYM_INI");
}

TEST(WaitCheck, EndsAnOpenWaitingForABusyServer) {
    NymNetwork net("waitcheck-open", GatewaySettings{false, 30000u});
    ASSERT_EQ(NymInstallFunction("Z_HOLD", hold, "answers when the test lets it go"), 0);
    ASSERT_EQ(::setenv("NYM_INI", net.path("zolnym.ini").c_str(), 1), 0);
    g_held = 0;
    g_let_go = false;
    auto server =
        std::make_unique<LibraryServer>(NymAccept, registration_args(NymNetwork::kFilerDestination));
    ASSERT_NE(server->handle(), 0) << last_error_text();
    server->serve();
    // The only server is busy: the gateway holds the next open.
    const ConnectionHandle busy = NymOpenDestination(NymNetwork::kFilerDestination);
    ASSERT_NE(busy, 0) << last_error_text();
    std::thread holding([&] { NymCallReceive(busy, "Z_HOLD", nullptr, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(wait_until([] { return g_held > 0; }, NymNetwork::kStepLimit));
    expect_cancelled_by_wait_check([] { return NymOpenDestination(NymNetwork::kFilerDestination); },
                                   "NymOpenDestination");
    EXPECT_TRUE(net.wait_for_log("waits for a server of program")) << net.gateway_log();
    g_let_go = true;
    holding.join();
    NymClose(busy);
    net.stop_gateway();
    server.reset();
    ::unsetenv("NYM_INI");
}

TEST(WaitCheck, EndsARegistrationTryingAgain) {
    // Nothing listens on the port: the registration tries again for a
    // minute, unless the check ends it.
    NymNetwork net("waitcheck-accept");
    const std::string port = std::to_string(net.port());
    net.stop_gateway();
    ASSERT_EQ(::setenv("NYM_REGISTER_RETRY_MS", "60000", 1), 0);
    expect_cancelled_by_wait_check(
        [&] {
            std::vector<std::string> args{"server", "-a", "waitcheck.accept", "-g", "127.0.0.1", "-x", port};
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            return NymAccept(argv.data());
        },
        "NymAccept");
    ::unsetenv("NYM_REGISTER_RETRY_MS");
}

TEST(WaitCheck, IntervalsOutOfRangeAreRefused) {
    for (const int32_t interval : {0, -5, 3600001}) {
        SCOPED_TRACE(interval);
        EXPECT_EQ(NymSetWaitCheck(stop_when_told, nullptr, interval), 1);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_ARGUMENT");
    }
    EXPECT_EQ(NymSetWaitCheck(nullptr, nullptr, 0), 0);
}

}  // namespace
