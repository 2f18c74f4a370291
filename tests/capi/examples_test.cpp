// The example programs of docs/api.md: the example caller calls the example
// server through a real nymgw.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/nym_network.h"

namespace {

// Runs the example server as a process of its own for each test, and the example caller as another
// one for each call.
class Examples : public ::testing::Test {
protected:
    void SetUp() override {
        BackgroundOptions options;
        options.stdout_path = net_.path("server.out");
        // Both streams share one file, so a failed start shows all the server printed.
        options.stderr_path = options.stdout_path;
        // Passed to the child processes only; the test's own environment stays unchanged.
        options.env = {{"NYM_INI", net_.path("zolnym.ini")}};
        // The server's own option stands among the library's.
        server_ = std::make_unique<BackgroundProcess>(
            program_path("nym-example-server"),
            std::vector<std::string>{"--greeting", "Good day", "-D", NymNetwork::kFilerDestination}, options);
        // Without this wait a caller could start before the server has registered and find nobody
        // there.
        ASSERT_TRUE(net_.wait_for_registrations(1)) << file_or_empty(net_.path("server.out"));
    }

    ProcessResult call(const std::vector<std::string> &args) {
        return run_process(program_path("nym-example-caller"), args, {},
                           {{"NYM_INI", net_.path("zolnym.ini")}});
    }

    // Declared before server_ and so destroyed after it: the network outlives the server process
    // that uses it.
    NymNetwork net_{"examples"};
    std::unique_ptr<BackgroundProcess> server_;
};

// The arguments after the name become the table's lines, so "one", "two", "three" give "(3
// lines)". A name of blanks counts as none and ends the caller with status 2.
TEST_F(Examples, CallerGetsTheServersAnswerOrItsException) {
    const std::string filer = NymNetwork::kFilerDestination;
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
    EXPECT_NE(file_or_empty(net_.path("server.out")).find("example server, libnym32 "), std::string::npos);
}

// Status 1 sets a failed open apart from the 2 of an exception.
TEST_F(Examples, CallerReportsADestinationThatCannotBeOpened) {
    const ProcessResult r = call({"NO_SUCH_DESTINATION", "World"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open NO_SUCH_DESTINATION: "), std::string::npos) << r.err;
}

}  // namespace
