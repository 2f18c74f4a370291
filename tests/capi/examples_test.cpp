// The example programs of docs/api.md: the example caller calls the example
// server through a real nymgw; callers of this process call the example
// server of several threads all at once, and a signal stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/nym_network.h"
#include "library_server.h"
#include "nym.h"

namespace {

// Runs the single-threaded example server as its own process against a private network, with the
// example caller as a second process for each call. Both find the gateway through NYM_INI in their
// own environment, so this process's environment stays untouched.
class Examples : public ::testing::Test {
protected:
    void SetUp() override {
        BackgroundOptions options;
        options.stdout_path = net_.path("server.out");
        options.stderr_path = options.stdout_path;
        options.env = {{"NYM_INI", net_.path("zolnym.ini")}};
        // The server's own option stands among the library's.
        server_ = std::make_unique<BackgroundProcess>(
            program_path("nym-example-server"),
            std::vector<std::string>{"--greeting", "Good day", "-D", NymNetwork::kFilerDestination}, options);
        // A caller started before the server has registered would find nobody to serve it, so the
        // test body waits for that. A failure here skips the body and shows what the server
        // printed.
        ASSERT_TRUE(net_.wait_for_registrations(1)) << file_or_empty(net_.path("server.out"));
    }

    ProcessResult call(const std::vector<std::string> &args) {
        return run_process(program_path("nym-example-caller"), args, {},
                           {{"NYM_INI", net_.path("zolnym.ini")}});
    }

    NymNetwork net_{"examples"};
    // Declared after net_, so it is destroyed first: the server process goes before the network it
    // is registered with.
    std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(Examples, CallerGetsTheServersAnswerOrItsException) {
    const std::string filer = NymNetwork::kFilerDestination;
    // The first argument is the destination, the second the name, and the rest are lines: "one",
    // "two", "three" give "(3 lines)". "Good day" can only come from the --greeting given in
    // SetUp, so a match also shows that the server read its own option.
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"answer with lines", {filer, "World", "one", "two", "three"}, 0, "Good day, World! (3 lines)\n"},
        {"answer without lines", {filer, "Ada"}, 0, "Good day, Ada! (0 lines)\n"},
        {"exception", {filer, "   "}, 2, "exception Z_NO_NAME: NAME is blank: whom shall I greet?\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = call(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    // Only the fixed start of the banner is compared; what follows "libnym32 " is left open.
    EXPECT_NE(file_or_empty(net_.path("server.out")).find("example server, libnym32 "), std::string::npos);
}

TEST_F(Examples, CallerReportsADestinationThatCannotBeOpened) {
    const ProcessResult r = call({"NO_SUCH_DESTINATION", "World"});
    // Status 1 tells a failed open from an exception raised by the server, which gives 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open NO_SUCH_DESTINATION: "), std::string::npos) << r.err;
}

class ThreadsExample : public ::testing::Test {
protected:
    static constexpr int kThreads = 4;

    void SetUp() override {
        BackgroundOptions options;
        options.stdout_path = net_.path("server.out");
        options.stderr_path = options.stdout_path;
        options.env = {{"NYM_INI", net_.path("zolnym.ini")}};
        server_ = std::make_unique<BackgroundProcess>(
            program_path("nym-example-server-threads"),
            std::vector<std::string>{"-D", NymNetwork::kFilerDestination, "--threads",
                                     std::to_string(kThreads)},
            options);
        // Every server thread holds a registration of its own, so four must be there before four
        // callers can be served at once.
        ASSERT_TRUE(net_.wait_for_registrations(kThreads)) << file_or_empty(net_.path("server.out"));
        // Here the callers are threads of this process, so the library reads NYM_INI from this
        // environment. It is set before any of them starts, since setenv must not run beside
        // threads that read the environment.
        ASSERT_EQ(::setenv("NYM_INI", net_.path("zolnym.ini").c_str(), 1), 0);
    }
    // gtest also runs this when SetUp fails, so later tests never inherit the path.
    void TearDown() override { ::unsetenv("NYM_INI"); }

    // The count covers the whole log so far, so tests compare it with a value taken earlier.
    std::size_t dropped() const { return count_of(net_.gateway_log(), "dropped registration of program"); }
    std::string output() const { return file_or_empty(net_.path("server.out")); }

    NymNetwork net_{"examples-threads"};
    std::unique_ptr<BackgroundProcess> server_;
};

TEST_F(ThreadsExample, ServesCallersAtOnceUntilASignalStopsIt) {
    // Each call takes a second and a half; all are served at once, so the
    // last to begin sees the other three inside.
    std::vector<int> inside(kThreads, 0);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes only its
        // own slots, which needs no lock, and reads its last error itself because that record is
        // kept per thread.
        callers.emplace_back([&, i] {
            const ConnectionHandle h = NymOpenDestination(NymNetwork::kFilerDestination);
            if (h == 0) {
                failures[i] = last_error_text();
                return;
            }
            ParameterList in(std::vector<std::pair<std::string, std::string>>{{"MS", "1500"}});
            ParameterList out({"INSIDE"}, 8);
            if (NymCallReceive(h, "Z_PAUSE", in.entries(), out.entries(), nullptr, nullptr) != NYM_CALL_OK) {
                failures[i] = last_error_text();
            } else {
                inside[i] = std::atoi(out.value(0).c_str());
            }
            NymClose(h);
        });
    }
    for (std::thread &t : callers) t.join();
    for (const std::string &f : failures) EXPECT_EQ(f, "");
    // Counts might come back as 1, 2, 3 and 4, depending on who began first, so only the largest
    // is checked.
    EXPECT_EQ(*std::max_element(inside.begin(), inside.end()), kThreads);
    // The workers register again after their sessions; then the signal
    // ends every registration at once.
    ASSERT_TRUE(net_.wait_for_registrations(2 * kThreads)) << net_.gateway_log();
    const std::size_t before = dropped();
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_for_exit(std::chrono::milliseconds(5000)), 0) << output();
    EXPECT_NE(output().find("stopped\n"), std::string::npos) << output();
    // The gateway writes its log in its own time, so the count is polled even though the server
    // has already exited.
    EXPECT_TRUE(wait_until([&] { return dropped() == before + kThreads; }, NymNetwork::kStepLimit))
        << net_.gateway_log();
}

TEST_F(ThreadsExample, CtrlCStopsTheIdleThreadsAtOnceAndTheBusyOneAfterItsCall) {
    std::atomic<int32_t> result{-1};
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        const ConnectionHandle h = NymOpenDestination(NymNetwork::kFilerDestination);
        ParameterList in(std::vector<std::pair<std::string, std::string>>{{"MS", "3000"}});
        result = NymCallReceive(h, "Z_PAUSE", in.entries(), nullptr, nullptr, nullptr);
        answered = true;
        NymClose(h);
    });
    // Without this wait the signal could arrive before the call, and all four threads would be
    // idle.
    ASSERT_TRUE(net_.wait_for_log("session started")) << net_.gateway_log();
    const std::size_t before = dropped();
    server_->signal(SIGINT);
    // The three threads waiting for callers stop while the call still runs;
    // the call is answered, then the last thread stops.
    EXPECT_TRUE(wait_until([&] { return dropped() == before + kThreads - 1; }, NymNetwork::kStepLimit))
        << net_.gateway_log();
    // Still false here shows that the idle threads did not wait for the 3000 ms call.
    EXPECT_FALSE(answered);
    // The limit allows for the whole call plus five seconds to stop.
    EXPECT_EQ(server_->wait_for_exit(std::chrono::milliseconds(3000 + 5000)), 0) << output();
    caller.join();
    EXPECT_EQ(result, NYM_CALL_OK);
    EXPECT_NE(output().find("stopped\n"), std::string::npos) << output();
}

}  // namespace
