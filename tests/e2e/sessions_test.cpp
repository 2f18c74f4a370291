// Sessions through the gateway: what a caller sees when the server is
// missing, busy or dies, what the gateway and the server do when a caller
// dies, and the server's restart after every session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nym_network.h"
#include "support/standin.h"

namespace {

std::vector<std::string> write_args(const std::string &target) {
    return {"-d", NymNetwork::kFilerDestination,
            "-F", "ZQEL_WRITE_FILE",
            "-E", "FILE=" + target,
            "-T", "FILEDATA,80,r=-"};
}

std::vector<std::string> write_args_from(const std::string &target, const std::string &input_file) {
    return {"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E", "FILE=" + target,
            "-T", "FILEDATA,80,r=" + input_file};
}

// The first line of nymcall's error block: "NYM error : operation/code ...".
std::string first_line(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

// A FIFO as the target file holds nymfiler inside its call: opening it for
// writing blocks until the test opens the reading end.
class HeldTarget {
public:
    explicit HeldTarget(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    }
    ~HeldTarget() {
        if (reader_ >= 0) ::close(reader_);
    }
    const std::string &path() const { return path_; }
    // Lets the server's open go through; what it writes stays in the pipe.
    void release() { reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK); }

private:
    std::string path_;
    int reader_ = -1;
};

class ReservedPort {
public:
    ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ReservedPort() { ::close(fd_); }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(Sessions, ServerRegistersAgainAfterEverySession) {
    NymNetwork net("reregister");
    net.start_filer();
    for (std::size_t session = 1; session <= 3; ++session) {
        const ProcessResult r = net.call(write_args(net.path("out.dat")), "line\n");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(net.wait_for_registrations(session + 1)) << net.gateway_log();
    }
    const std::string out = net.filer_output(0);
    EXPECT_EQ(count_of(out, "Tarvo closed the connection.\nLast Error:\n"), 3u) << out;
    EXPECT_EQ(count_of(out, "Trying to re-start.\n"), 3u) << out;
}

// -D names a destination of type R in zolnym.ini instead of -a/-g/-x; -t
// writes the server's trace into its working directory.
TEST(Sessions, ServerRegistersThroughItsDestinationWithTrace) {
    NymNetwork net("destination");
    net.start_filer_with({std::string("-D") + NymNetwork::kFilerDestination, "-t"});
    const ProcessResult r = net.call(write_args(net.path("out.dat")), "via destination\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_or_empty(net.path("out.dat")), "via destination" + std::string(65, ' '));
    ASSERT_TRUE(net.wait_for_registrations(2)) << net.gateway_log();
    const std::string trace = file_or_empty(net.path("dev_nym"));
    EXPECT_GE(count_of(trace, "NymAccept"), 2u) << trace;
    EXPECT_NE(trace.find("FILEDATA"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("via destination"), std::string::npos) << "table contents traced: " << trace;
}

TEST(Sessions, FunctionNotInstalledIsASystemException) {
    NymNetwork net("not-installed");
    net.start_filer();
    const ProcessResult r = net.call(
        {"-d", NymNetwork::kFilerDestination, "-F", "NO_SUCH_FUNCTION", "-T", "FILEDATA,80,r=-,w=-"}, "x\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // no table is written after a failed call
    EXPECT_EQ(first_line(r.err), "NYM error : operation/code FUNCTION_NOT_FOUND") << r.err;
    EXPECT_NE(r.err.find("NO_SUCH_FUNCTION"), std::string::npos) << r.err;
    // The server was not harmed by it.
    ASSERT_TRUE(net.wait_for_registrations(2));
    EXPECT_EQ(net.call(write_args(net.path("after.dat")), "ok\n").status, 0);
}

TEST(Sessions, NoServerRegisteredFailsAtOnce) {
    NymNetwork net("no-server");
    net.start_filer();  // registered under another program ID than the one called
    const ProcessResult r = net.call({"-d", NymNetwork::kNobodyDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                      "FILE=" + net.path("never.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(first_line(r.err), "NYM error : operation/code open") << r.err;
    EXPECT_NE(r.err.find(net.program_id() + ".nobody is not registered"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(net.path("never.dat")).good());
}

TEST(Sessions, AllServersBusyEndsAfterTheBoundedWait) {
    NymNetwork net("busy", GatewaySettings{.with_users = false, .busy_wait_ms = 300});
    net.start_filer();
    HeldTarget held(net.path("held.fifo"));
    write_file(net.path("one.in"), "first caller\n");
    auto first = net.start_call(write_args_from(held.path(), "one.in"), "first");
    ASSERT_TRUE(net.wait_for_log("session started: program " + net.program_id())) << net.gateway_log();

    const ProcessResult second = net.call(write_args(net.path("second.dat")), "second caller\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("busy"), std::string::npos) << second.err;

    // The first call was only waiting for its file and still succeeds.
    held.release();
    EXPECT_EQ(first->wait_for_exit(NymNetwork::kStepLimit), 0) << file_or_empty(net.path("first.err"));
}

TEST(Sessions, ServerKilledMidCallGivesTheCallerAnError) {
    NymNetwork net("server-killed");
    const std::size_t victim = net.start_filer();
    HeldTarget held(net.path("held.fifo"));
    write_file(net.path("call.in"), "doomed\n");
    auto caller = net.start_call(write_args_from(held.path(), "call.in"), "caller");
    ASSERT_TRUE(net.wait_for_log("session started: program " + net.program_id())) << net.gateway_log();

    net.filer(victim).stop(SIGKILL);
    const auto status = caller->wait_for_exit(NymNetwork::kStepLimit);
    ASSERT_TRUE(status.has_value()) << "the caller hangs after its server died";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(first_line(file_or_empty(net.path("caller.err"))),
              "NYM error : operation/code call/receive error")
        << file_or_empty(net.path("caller.err"));

    // The gateway serves on: a new server, a new call.
    net.start_filer();
    const ProcessResult r = net.call(write_args(net.path("after.dat")), "after\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Sessions, CallerKilledMidCallFreesTheServer) {
    NymNetwork net("caller-killed");
    net.start_filer();
    HeldTarget held(net.path("held.fifo"));
    write_file(net.path("call.in"), "abandoned\n");
    auto caller = net.start_call(write_args_from(held.path(), "call.in"), "caller");
    ASSERT_TRUE(net.wait_for_log("session started: program " + net.program_id())) << net.gateway_log();

    caller->stop(SIGKILL);
    ASSERT_TRUE(net.wait_for_log("session ended: program " + net.program_id())) << net.gateway_log();
    held.release();  // the server finishes its file, finds the session gone, registers again
    ASSERT_TRUE(net.wait_for_registrations(2)) << net.gateway_log() << net.filer_output(0);
    EXPECT_FALSE(net.filer(0).wait_for_exit(std::chrono::milliseconds(0)).has_value()) << net.filer_output(0);

    const ProcessResult r = net.call(write_args(net.path("after.dat")), "after\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_or_empty(net.path("after.dat")), "after" + std::string(75, ' '));
}

TEST(Sessions, GatewayDownServerReportsAndWaits) {
    NymNetwork net("gateway-down");
    net.stop_gateway();
    // A port that is bound but not listening refuses connections, and no
    // other test's gateway can take it meanwhile.
    const ReservedPort reserved;
    const int port = reserved.port();
    BackgroundOptions options;
    options.stdout_path = net.path("filer.out");
    options.stderr_path = options.stdout_path;
    // The library tries an unreachable gateway again for a while before it
    // reports; a short while here.
    options.env = {{"NYM_REGISTER_RETRY_MS", "500"}};
    BackgroundProcess filer(program_path("nymfiler"),
                            {"-a", net.program_id(), "-g", "127.0.0.1", "-x", std::to_string(port)}, options);
    // The server then sleeps a minute before it tries again; its first
    // block is all this test waits for.
    ASSERT_TRUE(wait_until(
        [&] { return file_or_empty(net.path("filer.out")).find("Waiting one minute") != std::string::npos; },
        NymNetwork::kStepLimit))
        << file_or_empty(net.path("filer.out"));
    const std::string out = file_or_empty(net.path("filer.out"));
    const std::vector<std::string> prefixes{"NymAccept failed.",
                                            "Last Error:",
                                            "  Key:",
                                            "  Status:",
                                            "  Message:",
                                            "  Intstat:",
                                            "Waiting one minute before retrying."};
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), prefixes.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << out;
    EXPECT_NE(lines[2], "  Key:") << "the reason is missing: " << out;
    EXPECT_NE(out.find(std::to_string(port)), std::string::npos)
        << "the refusing address is not named: " << out;
    filer.stop(SIGKILL);
}

}  // namespace
