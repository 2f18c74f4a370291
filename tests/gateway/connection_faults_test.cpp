// nymgw against peers that stall or lie before and around the handshake:
// frame headers that announce far more than is sent, sockets that never
// send a byte, connections reset before they are accepted, and floods of
// refused connections that would fill the log. Each peer is a raw socket
// on loopback; the gateway is the real process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "gateway_process.h"
#include "log.h"
#include "password.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;

// How long a peer waits for the gateway to answer or close; a guard
// against a hang, not a measure of speed.
constexpr auto kAnswerLimit = 20s;

std::size_t count_of(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); 0 when not found.
std::size_t status_kib(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// Waits until done() holds or the limit passes; whether it held.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One raw TCP connection to the gateway, optionally from another loopback
// address, that sends exactly what the test gives it.
class Peer {
public:
    explicit Peer(std::uint16_t port, const char *from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
                throw std::runtime_error("bind failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the gateway");
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void send(const proto::Bytes &bytes) const { send(std::string_view(as_chars(bytes), bytes.size())); }

    std::uint16_t local_port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &size);
        return ntohs(local.sin_port);
    }

    // Every byte until the gateway closes (or the limit passes).
    std::string read_until_closed(std::chrono::milliseconds limit = kAnswerLimit) const {
        std::string bytes;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) return bytes;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) return bytes;
            char buffer[4096];
            const auto n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Closes with a reset instead of an orderly end.
    void reset() {
        linger abort_now{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        close(fd_);
        fd_ = -1;
    }

private:
    static const char *as_chars(const proto::Bytes &bytes) {
        return reinterpret_cast<const char *>(bytes.data());
    }
    int fd_ = -1;
};

std::string text_of(const proto::Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string open_frame(std::string_view program) {
    proto::Bytes bytes;
    proto::write_open(bytes, program);
    return text_of(bytes);
}

// The refusal (REFUSED or ERROR) that ends what the gateway sent: its
// preamble, then one frame.
struct Answer {
    FrameType type{};
    std::string key;
    std::string message;
};

std::optional<Answer> refusal_after_preamble(const std::string &bytes) {
    if (bytes.size() < proto::kPreambleSize + proto::kHeaderSize) return std::nullopt;
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data()) + proto::kPreambleSize;
    const auto decoded = proto::FrameDecoder().decode(data, bytes.size() - proto::kPreambleSize);
    if (decoded.state != proto::DecodeState::complete) return std::nullopt;
    proto::Refusal refusal;
    if (!proto::read_refusal(decoded.payload, refusal)) return std::nullopt;
    return Answer{decoded.header.type, std::string(refusal.key), std::string(refusal.message)};
}

// Lets this process (and the gateway it starts) hold count descriptors.
bool raise_descriptor_limit(rlim_t count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class ConnectionFaults : public ::testing::Test {
protected:
    void start(std::string config = {}) { gateway_ = std::make_unique<GatewayProcess>(std::move(config)); }
    void TearDown() override {
        if (!gateway_) return;
        EXPECT_EQ(gateway_->stop(SIGTERM), 0) << gateway_->log();
    }
    std::uint16_t port() const { return gateway_->port(); }
    std::size_t logged(const std::string &text) const { return count_of(gateway_->log(), text); }

    // A raw server registered under program, ready for one session.
    std::unique_ptr<RawClient> registered(std::string_view program) {
        auto server = std::make_unique<RawClient>(port());
        const auto got = server->register_program(program);
        EXPECT_TRUE(got && got->type == FrameType::registered);
        return server;
    }

    // One whole call from a fresh connection through the gateway to server:
    // OPEN, CALL, CALL_END; REPLY and REPLY_END back. Empty when it worked,
    // else what went wrong.
    std::string ordinary_call(RawClient &server, std::string_view program) {
        RawClient caller(port());
        const auto opened = caller.open_program(program);
        if (!opened) return "the gateway closed the caller's connection";
        if (opened->type != FrameType::opened)
            return std::string("OPEN answered with ") + proto::frame_type_name(opened->type) + " " +
                   std::string(opened->refusal().key) + ": " + std::string(opened->refusal().message);
        caller.send(call("F"));
        caller.send(empty(FrameType::call_end));
        for (const auto type : {FrameType::session, FrameType::call, FrameType::call_end}) {
            const auto got = server.read_frame();
            if (!got || got->type != type)
                return std::string("the server did not get ") + proto::frame_type_name(type);
        }
        server.send(reply());
        server.send(reply_end(proto::Outcome::ok));
        for (const auto type : {FrameType::reply, FrameType::reply_end}) {
            const auto got = caller.read_frame();
            if (!got || got->type != type)
                return std::string("the caller did not get ") + proto::frame_type_name(type);
        }
        return {};
    }

    std::unique_ptr<GatewayProcess> gateway_;
};

// ---- The settings of the handshake limits -------------------------------

TEST(HandshakeSettings, DefaultsAndBounds) {
    const auto defaults = std::get<GatewayConfig>(parse_config("", "gw.ini"));
    EXPECT_EQ(defaults.preamble_timeout_ms, 2000u);
    EXPECT_EQ(defaults.max_handshakes, 128u);
    EXPECT_LT(defaults.max_handshakes, defaults.max_connections);
    const auto set =
        std::get<GatewayConfig>(parse_config("preamble_timeout_ms = 1\nmax_handshakes = 100000\n", "gw.ini"));
    EXPECT_EQ(set.preamble_timeout_ms, 1u);
    EXPECT_EQ(set.max_handshakes, 100000u);
    const std::pair<const char *, const char *> errors[] = {
        {"preamble_timeout_ms = 0\n", "gw.ini:1: preamble_timeout_ms: expected a whole number from 1"},
        {"preamble_timeout_ms = 86400001\n", "gw.ini:1: preamble_timeout_ms: expected a whole number"},
        {"max_handshakes = 0\n", "gw.ini:1: max_handshakes: expected a whole number from 1 to 100000"},
        {"max_handshakes = 100001\n", "gw.ini:1: max_handshakes: expected a whole number"},
    };
    for (const auto &[text, expected] : errors) {
        const auto result = parse_config(text, "gw.ini");
        const auto *error = std::get_if<std::string>(&result);
        ASSERT_NE(error, nullptr) << text;
        EXPECT_EQ(error->rfind(expected, 0), 0u) << *error;
    }
}

// ---- Repeated log lines --------------------------------------------------

// What the gateway's log functions write to standard error while work runs.
template <typename Work>
std::string stderr_of(Work work) {
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/stderr";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    FILE *file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), STDERR_FILENO);
    work();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(file);
    std::ifstream in(path);
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove_all(dir);
    return text;
}

TEST(PeerLog, RepeatedLinesAreCountedAndTheCountIsLogged) {
    const std::string log = stderr_of([] {
        flush_peer_log(true);
        for (std::size_t i = 0; i < kPeerLogLines + 5; ++i)
            log_peer_line("192.0.2.1", "refused", "refused 192.0.2.1:" + std::to_string(1000 + i));
        // Another address, and another kind from the same address, are
        // not held back by the first.
        log_peer_line("192.0.2.2", "refused", "refused 192.0.2.2:1");
        log_peer_line("192.0.2.1", "closed", "closed 192.0.2.1:1");
        // One over the limit of its own is logged as it was.
        for (std::size_t i = 0; i <= kPeerLogLines; ++i)
            log_peer_line("192.0.2.3", "refused", "refused 192.0.2.3:" + std::to_string(2000 + i));
        flush_peer_log(true);
    });
    EXPECT_EQ(count_of(log, "refused 192.0.2.1:"), kPeerLogLines + 1) << log;
    EXPECT_EQ(count_of(log, "refused 192.0.2.1:" + std::to_string(1000 + kPeerLogLines + 4) +
                                " (4 more like this dropped)\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "refused 192.0.2.2:1\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "closed 192.0.2.1:1\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "refused 192.0.2.3:"), kPeerLogLines + 1) << log;
    EXPECT_EQ(count_of(log, "more like this dropped"), 1u) << log;
}

// ---- Memory that a frame header announces -------------------------------

// Connections each send one frame header announcing the largest payload
// allowed and nothing after it; the gateway's memory must not grow with
// what they announce.
constexpr std::size_t kAnnouncingPeers = 120;
// Allowance for the gateway's own buffers and the sanitizer's bookkeeping
// of that many connections: far below one announced payload per peer.
constexpr std::size_t kAllowanceKib = 24 * 1024;

TEST_F(ConnectionFaults, LargeFrameBeforeTheHandshakeIsRefusedAtItsHeader) {
    start();
    const std::size_t before_kib = status_kib(gateway_->pid(), "VmRSS");
    const std::string announcing =
        preamble() + text_of(header(proto::kMaxFramePayload, static_cast<std::uint8_t>(FrameType::open)));
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kAnnouncingPeers; ++i) {
        peers.push_back(std::make_unique<Peer>(port()));
        peers.back()->send(announcing);
    }
    // Each is refused at its header, with a reason the peer can act on.
    for (const auto &each : peers) {
        const auto got = refusal_after_preamble(each->read_until_closed());
        ASSERT_TRUE(got) << "no refusal";
        EXPECT_EQ(got->type, FrameType::error);
        EXPECT_EQ(got->key, "NYM_ERROR_PROTOCOL");
        EXPECT_EQ(got->message.rfind("protocol error: frame too long", 0), 0u) << got->message;
        EXPECT_NE(got->message.find("until the handshake is complete"), std::string::npos) << got->message;
    }
    const std::size_t peak_kib = status_kib(gateway_->pid(), "VmHWM");
    EXPECT_LT(peak_kib, before_kib + kAllowanceKib)
        << "VmRSS before " << before_kib << " KiB, peak " << peak_kib << " KiB with " << kAnnouncingPeers
        << " headers of " << proto::kMaxFramePayload << " bytes";
    EXPECT_TRUE(gateway_->wait_for_log("protocol error: frame too long"));
}

TEST_F(ConnectionFaults, FrameAfterTheHandshakeTakesMemoryAsItsBytesArrive) {
    // Callers that wait for a busy server are read while they wait; each
    // sends a header announcing the largest payload and a few bytes of it.
    start("busy_wait_ms = 60000\nmax_waiting_per_program = " + std::to_string(kAnnouncingPeers) + "\n");
    auto server = registered("P");
    RawClient busy_caller(port());
    ASSERT_EQ(busy_caller.open_program("P")->type, FrameType::opened);
    const std::size_t before_kib = status_kib(gateway_->pid(), "VmRSS");
    const std::string waiting =
        preamble() + open_frame("P") +
        text_of(header(proto::kMaxFramePayload, static_cast<std::uint8_t>(FrameType::call))) +
        std::string(100, 'x');
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kAnnouncingPeers; ++i) {
        peers.push_back(std::make_unique<Peer>(port()));
        peers.back()->send(waiting);
    }
    ASSERT_TRUE(
        wait_until([&] { return logged("waits for a server of program P") >= kAnnouncingPeers; }, 20s))
        << gateway_->log();
    std::this_thread::sleep_for(300ms);
    const std::size_t peak_kib = status_kib(gateway_->pid(), "VmHWM");
    EXPECT_LT(peak_kib, before_kib + kAllowanceKib)
        << "VmRSS before " << before_kib << " KiB, peak " << peak_kib << " KiB with " << kAnnouncingPeers
        << " waiting callers each announcing " << proto::kMaxFramePayload << " bytes";
}

// ---- Connections that never finish their handshake ----------------------

TEST_F(ConnectionFaults, SilentConnectionsCannotKeepCallersOut) {
    // Silent sockets from the caller's own address, many more than
    // max_connections (default 256), held open the whole time.
    constexpr std::size_t kSilent = 1000;
    constexpr std::size_t kRounds = 5;
    ASSERT_TRUE(raise_descriptor_limit(kSilent + 256)) << "cannot raise the descriptor limit";
    start();
    std::vector<std::unique_ptr<RawClient>> servers;
    for (std::size_t i = 0; i < kRounds; ++i) servers.push_back(registered("FILER"));
    std::vector<std::unique_ptr<Peer>> silent;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kSilent / kRounds; ++i) silent.push_back(std::make_unique<Peer>(port()));
        EXPECT_EQ(ordinary_call(*servers[round], "FILER"), "") << "round " << round;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(silent.size(), kSilent);
    // The calls got in by making the silent connections that waited longest
    // give way, not by waiting for the preamble time to pass.
    EXPECT_GT(logged("made room for a newer connection"), 0u)
        << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(logged("too many connections (max_connections"), 0u);
    // The first of them was told why it was closed.
    const auto first = refusal_after_preamble(silent.front()->read_until_closed());
    ASSERT_TRUE(first) << "no ERROR for a connection that made room";
    EXPECT_EQ(first->key, "NYM_ERROR_LIMIT");
    EXPECT_EQ(first->message,
              "closed to make room for a newer connection: too many connections in their "
              "handshake (max_handshakes 128)");
    // What is left of them is closed at the preamble deadline.
    EXPECT_TRUE(gateway_->wait_for_log("no preamble within 2000 ms"));
}

TEST_F(ConnectionFaults, HandshakeDeadlinesEndEachConnectionOnceWithOneLogLine) {
    start("preamble_timeout_ms = 300\nlogon_timeout_ms = 800\n");
    const std::string hello = preamble();
    struct StallCase {
        const char *name;
        std::string bytes;  // sent, then nothing more
        const char *reason;
    };
    const StallCase cases[] = {
        {"nothing at all", "", "no preamble within 300 ms"},
        {"half a preamble", hello.substr(0, 5), "no preamble within 300 ms"},
        {"preamble only", hello, "no complete handshake within 800 ms"},
        {"half a frame header", hello + "\x05\x00\x00", "no complete handshake within 800 ms"},
        {"half an OPEN", hello + open_frame("SLOW").substr(0, 11), "no complete handshake within 800 ms"},
    };
    std::vector<std::unique_ptr<Peer>> peers;
    for (const auto &c : cases) {
        peers.push_back(std::make_unique<Peer>(port()));
        if (!c.bytes.empty()) peers.back()->send(c.bytes);
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        const auto got = refusal_after_preamble(peers[i]->read_until_closed());
        ASSERT_TRUE(got) << "no refusal";
        EXPECT_EQ(got->key, "NYM_ERROR_PROTOCOL");
        EXPECT_EQ(got->message, c.reason);
    }
    // Let any second report of the same end reach the log.
    std::this_thread::sleep_for(300ms);
    const std::string log = gateway_->log();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string who = "127.0.0.1:" + std::to_string(peers[i]->local_port()) + ":";
        EXPECT_EQ(count_of(log, who), 1u) << log;
        EXPECT_EQ(count_of(log, "closed " + who + " " + cases[i].reason), 1u) << log;
    }
}

TEST_F(ConnectionFaults, LogonAcceptedAtItsDeadlineIsNotClosedByIt) {
    // A password check that ends just as the logon time runs out: the
    // logon is either refused for the time or accepted, and once accepted
    // the connection stays open. The check's own time is measured first, so
    // that the logon time can be set right at it.
    ASSERT_TRUE(start_password_hashing());
    const auto hash = hash_password("pw");
    ASSERT_TRUE(hash);
    const std::vector<std::pair<std::string, std::string>> users = {{"users", "000 ADMIN " + *hash + "\n"}};
    auto logon_once = [this] {
        RawClient client(port());
        const auto answer = client.logon("000", "ADMIN", "pw");
        if (!answer || answer->type != FrameType::opened) return false;
        client.send(empty(FrameType::ping));
        const auto next = client.read_frame();
        EXPECT_TRUE(next && next->type == FrameType::pong)
            << "accepted, then " << (next ? proto::frame_type_name(next->type) : "closed") << " "
            << (next && next->type == FrameType::error ? std::string(next->refusal().message) : "");
        return true;
    };
    gateway_ = std::make_unique<GatewayProcess>("users_file = users\nlogon_timeout_ms = 60000\n", users);
    std::vector<long> took;
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(logon_once());
        took.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count()));
    }
    EXPECT_EQ(gateway_->stop(SIGTERM), 0);
    std::sort(took.begin(), took.end());
    const long at = std::max(1L, took[took.size() / 2]);
    gateway_ = std::make_unique<GatewayProcess>(
        "users_file = users\nlogon_timeout_ms = " + std::to_string(at) + "\n", users);
    std::size_t accepted = 0;
    for (int i = 0; i < 60 && !HasFailure(); ++i)
        if (logon_once()) ++accepted;
    EXPECT_EQ(logged(" accepted"), accepted) << gateway_->log();
}

TEST_F(ConnectionFaults, ConnectionResetBeforeAcceptIsLoggedAsSuch) {
    start();
    // While the gateway is stopped the kernel completes the connection and
    // takes the reset; the gateway accepts a socket that has already ended.
    ASSERT_EQ(kill(gateway_->pid(), SIGSTOP), 0);
    {
        Peer gone(port());
        gone.reset();
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(gateway_->pid(), SIGCONT), 0);
    EXPECT_TRUE(gateway_->wait_for_log("dropped a connection that ended before it was accepted"))
        << gateway_->log();
    EXPECT_EQ(logged("address not allowed"), 0u) << gateway_->log();
    registered("AFTER");
}

// ---- Log floods ---------------------------------------------------------

TEST_F(ConnectionFaults, RepeatedRefusalsFromOnePeerAreLoggedAtARateWithACount) {
    start();
    constexpr std::size_t kOpens = 1500;
    const std::string request = preamble() + open_frame("NOBODY");
    const auto flood_started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kOpens; ++i) {
        Peer caller(port());
        caller.send(request);
        const auto got = refusal_after_preamble(caller.read_until_closed());
        ASSERT_TRUE(got) << "open " << i;
        ASSERT_EQ(got->key, "NYM_ERROR_NOT_REGISTERED");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
    // Another address is not held back by the flood.
    {
        Peer other(port(), "127.0.0.2");
        other.send(request);
        other.read_until_closed();
    }
    EXPECT_TRUE(gateway_->wait_for_log("refused caller 127.0.0.2:"));
    // The count of what was dropped comes once the second is over.
    std::this_thread::sleep_for(2500ms);
    const std::string log = gateway_->log();
    const std::size_t lines = count_of(log, "refused caller 127.0.0.1:");
    std::size_t dropped = 0;
    const std::regex counted(R"(refused caller 127\.0\.0\.1:[^\n]*\((\d+) more like this dropped\))");
    for (std::sregex_iterator it(log.begin(), log.end(), counted), end; it != end; ++it)
        dropped += std::stoul((*it)[1].str());
    // A window's lines and its note, for each window the flood and the wait took.
    EXPECT_LE(lines, static_cast<std::size_t>(static_cast<double>(kPeerLogLines + 1) * (seconds + 3)))
        << "in " << seconds << " s";
    EXPECT_EQ(lines + dropped, kOpens) << lines << " lines, " << dropped << " counted as dropped";
}

}  // namespace
}  // namespace nym::gw::test
