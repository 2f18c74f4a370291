// A server that answers a call with an exception whose name and message hold
// terminal escape codes and line breaks, registered with a real nymgw: the
// real nymcall must show them in its error block as \xNN, never as the raw
// bytes that would clear the caller's screen, retitle its terminal or forge
// lines of the block.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "net/raw_io.h"
#include "nym_network.h"
#include "protocol.h"

namespace {

using namespace nym::proto;
using raw_io::next_frame;
using raw_io::read_exact;
using raw_io::write_all;

const char kEscapeName[] = "\x1b[2J\x1b]0;pwned\x07";
const char kEscapeMessage[] = "\x1b[31mred\ninternal: forged\r\x7f";

// Every wait of the raw server on the gateway ends after this long.
constexpr int kReadLimitSeconds = 30;

// Registers program_id with the gateway on port, then answers every call
// with an empty REPLY and REPLY_END EXCEPTION carrying kEscapeName and
// kEscapeMessage, until the gateway closes the connection.
class EscapingServer {
public:
    EscapingServer(const std::string &program_id, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{kReadLimitSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        const auto preamble = encode_preamble();
        Bytes out(preamble.begin(), preamble.end());
        write_register(out, program_id);
        if (!write_all(fd_, out)) return;
        std::uint8_t theirs[kPreambleSize];
        FrameType type{};
        if (!read_exact(fd_, theirs, sizeof theirs) || !next_frame(fd_, type)) return;
        registered_ = type == FrameType::registered;
        thread_ = std::thread([this] { serve(); });
    }
    ~EscapingServer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    EscapingServer(const EscapingServer &) = delete;
    EscapingServer &operator=(const EscapingServer &) = delete;

    bool registered() const { return registered_; }
    int calls_answered() const { return answered_; }

private:
    void serve() {
        FrameType type{};
        while (next_frame(fd_, type)) {
            Bytes out;
            if (type == FrameType::ping) {
                write_empty(out, FrameType::pong);
            } else if (type == FrameType::call_end) {
                write_reply(out, ReplyHead{});
                write_reply_end(out, ReplyEnd{Outcome::exception, kEscapeName, kEscapeMessage});
            }
            if (!out.empty() && !write_all(fd_, out)) return;
            if (type == FrameType::call_end) ++answered_;
        }
    }

    int fd_ = -1;
    bool registered_ = false;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// text with its control bytes as \xNN, for failure messages that must not
// steer the terminal of whoever reads them either.
std::string visible(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (unsigned char byte : text) {
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
            shown += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xf];
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

TEST(MaliciousServer, ExceptionWithEscapeCodesIsShownEscaped) {
    NymNetwork net("malicious-server");
    EscapingServer server(net.program_id(), net.port());
    ASSERT_TRUE(server.registered()) << net.gateway_log();
    ASSERT_TRUE(net.wait_for_registrations(1)) << net.gateway_log();

    const ProcessResult r = net.call({"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_ANY"});
    EXPECT_EQ(r.status, 1) << visible(r.err);
    EXPECT_EQ(server.calls_answered(), 1);
    // The exception name is the block's first line, escaped.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "NYM error : operation/code \\x1B[2J\\x1B]0;pwned\\x07\n")
        << visible(r.err);
    // Whatever field carries the message shows it escaped, on one line.
    EXPECT_NE(r.err.find("\\x1B[31mred\\x0Ainternal: forged\\x0D\\x7F"), std::string::npos) << visible(r.err);
    // The block keeps its six lines, and no raw control byte reaches the
    // terminal.
    std::size_t line_breaks = 0, control_bytes = 0;
    for (char byte : r.err) {
        if (byte == '\n') {
            ++line_breaks;
        } else if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) {
            ++control_bytes;
        }
    }
    EXPECT_EQ(line_breaks, 6u) << visible(r.err);
    EXPECT_EQ(control_bytes, 0u) << visible(r.err);
}

}  // namespace
