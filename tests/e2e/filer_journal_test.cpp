// nymfiler as its service unit runs it, with real processes: its output is
// the journal's stream (JOURNAL_STREAM names the file), and its gateway goes
// away and comes back. The server must be registered again within about a
// second of its gateway's return, having said nothing of a failure, and its
// lines must carry their priorities and say what it did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "nym_network.h"
#include "nym_version.h"

namespace {

using namespace std::chrono_literals;

// The retry window that the packaged unit gives the library, from the
// unit's template.
std::string unit_register_retry_ms() {
    std::ifstream unit(NYMFILER_UNIT_TEMPLATE);
    const std::regex line(R"(Environment=NYM_REGISTER_RETRY_MS=(\d+))");
    std::smatch match;
    for (std::string text; std::getline(unit, text);)
        if (std::regex_match(text, match, line)) return match[1];
    return {};
}

// Holds a loopback port bound but not listening while the gateway is
// away: a connection is refused, as from a stopped gateway, and no other
// test's gateway can take the port meanwhile. SO_REUSEADDR, because the
// gateway's ended connections leave the port in TIME_WAIT.
class HeldPort {
public:
    explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot hold port " + std::to_string(port));
        }
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;

private:
    int fd_;
};

bool output_holds(const NymNetwork &net, std::size_t filer, const std::string &text, std::size_t count = 1) {
    return wait_until([&] { return count_of(net.filer_output(filer), text) >= count; },
                      NymNetwork::kStepLimit);
}

// The seven lines after a connection ended without a word from the
// gateway, at one priority.
std::string restart_lines(const std::string &prefix, const std::string &message) {
    return prefix + "Tarvo closed the connection.\n" + prefix + "Last Error:\n" + prefix +
           "  Key:NYM_ERROR_CLOSED\n" + prefix + "  Status:NymDispatch\n" + prefix + "  Message:" + message +
           "\n" + prefix + "  Intstat:\n" + prefix + "Trying to re-start.\n";
}

std::vector<std::string> write_args(const std::string &file) {
    return {"-d", NymNetwork::kFilerDestination,
            "-F", "ZQEL_WRITE_FILE",
            "-E", "FILE=" + file,
            "-T", "FILEDATA,80,r=-"};
}

TEST(FilerJournal, BackSoonAfterItsGatewayAndSaysWhatItDid) {
    const std::string retry = unit_register_retry_ms();
    // Without a window of its own the library's default (30 s) applies, and
    // an outage longer than that costs the server a minute's wait.
    ASSERT_FALSE(retry.empty()) << "the unit sets no NYM_REGISTER_RETRY_MS";
    ASSERT_GE(std::stol(retry), 3600000L) << "an outage of an hour must cost no more than a retry pause";

    NymNetwork net("filer-journal");
    // The library's trace (-t, dev_nym) shows its tries while the gateway
    // is away.
    const std::size_t filer = net.start_filer_with(
        {"-a", net.program_id(), "-g", "127.0.0.1", "-x", std::to_string(net.port()), "-t"},
        {{"NYM_REGISTER_RETRY_MS", retry}}, true);
    ProcessResult r = net.call(write_args("first.dat"), "one\ntwo\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(output_holds(net, filer, "<7>Trying to re-start.\n")) << net.filer_output(filer);
    ASSERT_TRUE(net.wait_for_registrations(2)) << net.gateway_log();

    // The gateway goes away for a while: the idle server's connection
    // ends, and the library tries again meanwhile.
    net.stop_gateway();
    {
        const HeldPort away(net.port());
        ASSERT_TRUE(output_holds(net, filer, "<6>Trying to re-start.\n")) << net.filer_output(filer);
        // The outage lasts several failed tries.
        ASSERT_TRUE(
            wait_until([&] { return count_of(file_or_empty(net.path("dev_nym")), "trying again in") >= 4; },
                       NymNetwork::kStepLimit))
            << file_or_empty(net.path("dev_nym"));
    }
    net.start_gateway_again();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(net.wait_for_registrations(1)) << net.filer_output(filer);
    // The pauses between tries are at most a second (and the sanitizer
    // build is slow): far below the minute's wait after a failed NymAccept.
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s) << net.filer_output(filer);

    r = net.call(write_args("second.dat"), "three\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // A call that fails ends the server, with the reason.
    r = net.call(write_args("missing/x.dat"), "four\n");
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(net.filer(filer).wait_for_exit(NymNetwork::kStepLimit), 1) << net.filer_output(filer);

    // The end of a session at debug, the lost idle connection at info,
    // each call at info, the reason of the end at error.
    const std::string closed = "connection closed by 127.0.0.1:" + std::to_string(net.port());
    const std::string version = NYM_VERSION;
    const std::string out = net.filer_output(filer);
    EXPECT_EQ(out, "<6>nymfiler " + version + " (libnym32 " + version + ") starting\n" +
                       "<6>ZQEL_WRITE_FILE wrote 2 lines (160 bytes) into \"first.dat\"\n" +
                       restart_lines("<7>", closed) + restart_lines("<6>", closed) +
                       "<6>ZQEL_WRITE_FILE wrote 1 line (80 bytes) into \"second.dat\"\n" +
                       restart_lines("<7>", closed) +
                       "<3>ZQEL_WRITE_FILE \"missing/x.dat\" failed: No such file or directory (Line 395 in "
                       "nymfiler); the call is aborted and nymfiler ends with status 1\n");
}

}  // namespace
