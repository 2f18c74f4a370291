// The PROXY protocol against the real gateway: raw clients stand for a
// balancer on 127.0.0.9 (proxy_protocol_from) and write the header
// themselves, naming clients on other addresses; the client a header names
// is the peer of the address and access rules, the logs, /status, the
// failed-logon waits and the handshake room. Headers from elsewhere, none
// from the balancer, damaged, oversized and stalled ones end the
// connection. A reload changes proxy_protocol_from for new connections.
// Last, Debian's HAProxy with send-proxy-v2 in front of the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gateway_process.h"
#include "password.h"
#include "proxy_headers.h"
#include "signal_gateway.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;

constexpr const char *kBalancer = "127.0.0.9";
constexpr std::uint32_t kPreambleTimeoutMs = 400;

// The first answer to an OPEN of program from a client behind the
// balancer, whose connection begins with header (over TLS when asked).
std::string open_behind(std::uint16_t port, const std::string &header, std::string_view program,
                        bool tls = false) {
    RawClient client(port, kBalancer);
    client.send(header);
    if (tls) {
        const std::string failure = client.start_tls({test_certs().ca(), {}, {}, {}});
        if (!failure.empty()) return failure;
    }
    proto::Bytes open;
    proto::write_open(open, program);
    client.send(preamble() + std::string(open.begin(), open.end()));
    // A connection closed before a word has no preamble of ours either.
    if (client.read_bytes(proto::kPreambleSize).size() < proto::kPreambleSize) return "(closed)";
    const auto answer = client.read_frame();
    return answer && answer->type == FrameType::opened ? "OPENED" : refusal_of(answer);
}

std::string gateway_config() {
    const auto &certs = test_certs();
    return "proxy_protocol_from = " + std::string(kBalancer) +
           "\n"
           "allow_servers = 127.0.0.1, 127.0.0.7\n"
           "allow_callers = 127.0.0.5, 127.0.0.6, 127.0.0.9, 2001:db8::/32\n"
           "access_file = access\n"
           "preamble_timeout_ms = " +
           std::to_string(kPreambleTimeoutMs) + "\ntls_cert_file = " + certs.cert("gateway") +
           "\ntls_key_file = " + certs.key("gateway") + "\ntls = allowed\nmonitor_listen = 127.0.0.1:0\n";
}

// FILER is called from 127.0.0.5 and 2001:db8::7 only; SHOWN is
// registered from anywhere.
constexpr const char *kAccess =
    "FILER register addr:127.0.0.1/32\n"
    "FILER call addr:127.0.0.5/32, addr:2001:db8::7/128\n"
    "SHOWN register any\n";

class BehindBalancer : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_ = std::make_unique<SignalGateway>(
            gateway_config(), std::vector<std::pair<std::string, std::string>>{{"access", kAccess}});
    }
    void TearDown() override {
        gateway_->signal(SIGTERM);
        EXPECT_EQ(gateway_->wait_for_exit(30s), 0) << gateway_->log();
    }
    std::uint16_t port() const { return gateway_->port(); }

    std::unique_ptr<SignalGateway> gateway_;
};

TEST_F(BehindBalancer, TheClientAHeaderNamesIsThePeerOfEveryRule) {
    struct Case {
        const char *name;
        std::string header;
        bool tls;
        std::string answer;
        std::string logged;  // a line the gateway logs, if any
    };
    const std::string not_called = "REFUSED NYM_ERROR_NOT_ALLOWED: program ID FILER may not be called from ";
    const Case cases[] = {
        {"v2, IPv4", v2_header("127.0.0.5"), false, "OPENED", ""},
        {"v1, IPv4", v1_header("127.0.0.5"), false, "OPENED", ""},
        {"v2, IPv6", v2_header("2001:db8::7"), false, "OPENED", ""},
        {"v1, IPv6", v1_header("2001:db8::7"), false, "OPENED", ""},
        {"v2, TLS after the header", v2_header("127.0.0.5"), true, "OPENED", ""},
        {"v2 with TLVs skipped", v2_header("127.0.0.5", kClientPort, -1, std::string("\x04\x00\x02xy", 5)),
         false, "OPENED", ""},
        {"the access rules judge the client", v2_header("127.0.0.6"), false, not_called + "127.0.0.6",
         "refused 127.0.0.6:40000: program ID FILER may not be called from 127.0.0.6"},
        {"and over TLS", v2_header("127.0.0.6", 40001), true, not_called + "127.0.0.6",
         "refused 127.0.0.6:40001: program ID FILER may not be called from 127.0.0.6"},
        {"allow_callers judges the client", v2_header("127.0.0.7"), false,
         "REFUSED NYM_ERROR_NOT_ALLOWED: callers may not connect from 127.0.0.7", ""},
        {"an IPv6 client", v1_header("2001:db8::8", 40002), false, not_called + "2001:db8::8",
         "refused [2001:db8::8]:40002: program ID FILER"},
        {"LOCAL keeps the balancer's address", v2_local(), false, not_called + kBalancer, ""},
        {"v1 UNKNOWN keeps it too", "PROXY UNKNOWN\r\n", false, not_called + kBalancer, ""},
        {"a client allowed nowhere is closed at once", v2_header("127.0.0.77"), false, "(closed)",
         "refused 127.0.0.77:40000 (via 127.0.0.9:"},
    };
    std::vector<std::unique_ptr<RawClient>> servers;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each OPEN that is granted.
        if (c.answer == "OPENED") servers.push_back(registered_from(port(), "FILER"));
        EXPECT_EQ(open_behind(port(), c.header, "FILER", c.tls), c.answer);
        if (!c.logged.empty()) {
            EXPECT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
        }
    }
    for (auto &server : servers) EXPECT_EQ(next_type(*server), "SESSION");
}

// What a peer sends, from where, and how the gateway ends it.
TEST_F(BehindBalancer, HeadersFromElsewhereAndBrokenOrMissingOnesEndTheConnection) {
    struct Case {
        const char *name;
        const char *from;
        std::string bytes;
        bool shut_write;      // the peer ends its side after the bytes
        std::string logged;   // the reason in the log
        std::string refusal;  // an ERROR after our preamble, or none ("") before any byte
    };
    const std::string tls_hello("\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03", 11);
    const std::string stalled =
        "no PROXY protocol header within " + std::to_string(kPreambleTimeoutMs) + " ms";
    const Case cases[] = {
        {"a v2 header from an address not in the list", "127.0.0.5", v2_header("127.0.0.6") + preamble(),
         false, "a PROXY protocol header, but the address is not in proxy_protocol_from", ""},
        {"a v1 header from one", "127.0.0.1", v1_header("127.0.0.6"), false,
         "a PROXY protocol header, but the address is not in proxy_protocol_from", ""},
        {"our preamble without a header", kBalancer, preamble(), false,
         "no PROXY protocol header from 127.0.0.9, which is in proxy_protocol_from",
         "ERROR NYM_ERROR_NOT_ALLOWED: no PROXY protocol header from 127.0.0.9, which is in "
         "proxy_protocol_from"},
        {"TLS without a header", kBalancer, tls_hello, false, "no PROXY protocol header from 127.0.0.9", ""},
        {"a v2 header announcing 64 KiB", kBalancer, v2_header("127.0.0.5", kClientPort, 0xffff), false,
         "PROXY protocol header of 65551 bytes (at most 528 are taken)", ""},
        {"a v2 header of an unknown command", kBalancer, std::string("\r\n\r\n\0\r\nQUIT\n\x2f", 13), false,
         "unknown command 15", ""},
        {"a v1 line without its end", kBalancer, "PROXY TCP4 " + std::string(150, '1'), false,
         "without its end within 107 bytes", ""},
        {"a v1 line with a bad address", kBalancer, v1_header("127.0.0.256"), false, "not IPv4", ""},
        {"a v2 header shorter than it says", kBalancer, v2_header("127.0.0.5", kClientPort, 100), false,
         stalled, ""},
        {"nothing at all", kBalancer, "", false, stalled, ""},
        {"a header cut short", kBalancer, v1_header("127.0.0.5").substr(0, 20), true,
         "before its PROXY protocol header: closed by the peer", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port(), c.from);
        if (!c.bytes.empty()) client.send(c.bytes);
        if (c.shut_write) client.shut_write();
        if (c.refusal.empty()) {
            EXPECT_EQ(client.read_bytes(1).size(), 0u) << "the gateway answered";
        } else {
            EXPECT_EQ(client.read_bytes(proto::kPreambleSize).size(), proto::kPreambleSize);
            EXPECT_EQ(refusal_of(client.read_frame()), c.refusal);
            EXPECT_TRUE(client.wait_closed());
        }
        EXPECT_TRUE(gateway_->wait_for_log(c.logged)) << gateway_->log();
    }
}

// The gateway takes the header's bytes and no more: a header sent a few
// bytes at a time, and one in the same write as the client's preamble and
// first frame.
TEST_F(BehindBalancer, TheHeaderMaySplitAnywhereAndShareAWriteWithTheClientsBytes) {
    for (const auto &header : {v2_header("127.0.0.5"), v1_header("127.0.0.5")}) {
        auto server = registered_from(port(), "FILER");
        RawClient client(port(), kBalancer);
        for (std::size_t at = 0; at < header.size(); at += 7) {
            client.send(header.substr(at, 7));
            std::this_thread::sleep_for(5ms);  // each piece a read of its own, mostly
        }
        const auto answer = client.open_program("FILER");
        EXPECT_EQ(answer ? proto::frame_type_name(answer->type) : "(closed)", std::string("OPENED"))
            << refusal_of(answer);
        EXPECT_EQ(next_type(*server), "SESSION");
    }
    auto server = registered_from(port(), "FILER");
    RawClient client(port(), kBalancer);
    proto::Bytes open;
    proto::write_open(open, "FILER");
    client.send(v2_header("127.0.0.5") + preamble() + std::string(open.begin(), open.end()));
    EXPECT_EQ(client.read_bytes(proto::kPreambleSize).size(), proto::kPreambleSize);
    EXPECT_EQ(next_type(client), "OPENED");
    EXPECT_EQ(next_type(*server), "SESSION");
}

// /status names the client behind the balancer, not the balancer.
TEST_F(BehindBalancer, StatusNamesTheClient) {
    RawClient server(port(), kBalancer);
    server.send(v2_header("127.0.0.7", 40007));
    const auto registered = server.register_program("SHOWN");
    ASSERT_TRUE(registered && registered->type == FrameType::registered) << refusal_of(registered);
    constexpr std::string_view kLine = "monitoring on 127.0.0.1:";
    ASSERT_TRUE(gateway_->wait_for_log(kLine));
    const std::string log = gateway_->log();
    const auto monitor = static_cast<std::uint16_t>(std::stoi(log.substr(log.find(kLine) + kLine.size())));
    RawClient http(monitor);
    http.send("GET /status HTTP/1.0\r\n\r\n");
    const auto answer = http.read_bytes(1 << 20);
    const std::string page(answer.begin(), answer.end());
    EXPECT_NE(page.find("127.0.0.7:40007"), std::string::npos) << page;
    EXPECT_EQ(page.find("127.0.0.9"), std::string::npos) << page;
    EXPECT_TRUE(gateway_->wait_for_log("registered program SHOWN from 127.0.0.7:40007")) << gateway_->log();
}

// ---- Counts per client --------------------------------------------------------

constexpr const char *kPassword = "right-pw";

// One client's wrong passwords make that client wait, not every client
// behind the balancer.
TEST(ProxyProtocolCounts, FailedLogonsMakeOnlyTheirClientWait) {
    ASSERT_TRUE(start_password_hashing());
    const auto hash = hash_password(kPassword);
    ASSERT_TRUE(hash);
    SignalGateway gateway(
        "proxy_protocol_from = 127.0.0.9\nusers_file = users\nlogon_delay_first_ms = 60000\n",
        {{"users", "000 ADMIN " + *hash + "\n"}});
    const auto logon = [&](const char *source, const char *password) {
        RawClient client(gateway.port(), kBalancer);
        client.send(v2_header(source));
        const auto answer = client.logon("000", "ADMIN", password);
        return answer && answer->type == FrameType::opened ? "OPENED" : refusal_of(answer);
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(logon("127.0.0.5", "guess"),
                  "REFUSED NYM_ERROR_LOGON: logon refused: wrong client, user or password");
    EXPECT_EQ(logon("127.0.0.5", kPassword), "REFUSED NYM_ERROR_LOGON: too many failed logons");
    EXPECT_EQ(logon("127.0.0.6", kPassword), "OPENED");
    EXPECT_TRUE(
        gateway.wait_for_log("refused logon of user ADMIN of client 000 from 127.0.0.5:40000: too many"))
        << gateway.log();
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(30s), 0);
}

// At max_handshakes room is made among the handshakes of the client with
// the most, not among all of the balancer's.
TEST(ProxyProtocolCounts, HandshakeRoomIsMadeAmongTheClientWithTheMost) {
    SignalGateway gateway(
        "proxy_protocol_from = 127.0.0.9\nallow_callers = 127.0.0.0/8\nmax_handshakes = 3\n");
    auto server = registered_from(gateway.port(), "FILER");
    // Each has had our preamble: its header has been read.
    const auto in_handshake = [&](const char *source, std::uint16_t client_port) {
        auto client = std::make_unique<RawClient>(gateway.port(), kBalancer);
        client->send(v2_header(source, client_port));
        client->exchange_preambles();
        return client;
    };
    auto first = in_handshake("127.0.0.5", 40000);
    auto flood1 = in_handshake("127.0.0.6", 40001);
    auto flood2 = in_handshake("127.0.0.6", 40002);
    auto flood3 = in_handshake("127.0.0.6", 40003);
    EXPECT_EQ(refusal_of(flood1->read_frame()),
              "ERROR NYM_ERROR_LIMIT: closed to make room for a newer connection: too many connections in "
              "their handshake (max_handshakes 3)");
    EXPECT_TRUE(gateway.wait_for_log("closed 127.0.0.6:40001: made room")) << gateway.log();
    proto::Bytes open;
    proto::write_open(open, "FILER");
    first->send(open);
    EXPECT_EQ(next_type(*first), "OPENED");
    // Gone before the stop, which would otherwise wait for their handshakes.
    flood2.reset();
    flood3.reset();
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(30s), 0);
}

// ---- Reload --------------------------------------------------------------------

TEST(ProxyProtocolReload, ANewListAppliesToNewConnections) {
    SignalGateway gateway("allow_callers = 127.0.0.0/8\n");
    auto server = registered_from(gateway.port(), "FILER");
    EXPECT_EQ(open_behind(gateway.port(), v2_header("127.0.0.5"), "FILER"), "(closed)");
    ASSERT_TRUE(gateway.wait_for_log("but the address is not in proxy_protocol_from"));
    // Open across the reload: a connection keeps what it began with.
    RawClient direct_before(gateway.port(), kBalancer);
    direct_before.exchange_preambles();

    gateway.write_file("gw.ini", "allow_callers = 127.0.0.0/8\nproxy_protocol_from = 127.0.0.9\n");
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("settings reloaded")) << gateway.log();
    EXPECT_EQ(open_behind(gateway.port(), v2_header("127.0.0.5"), "FILER"), "OPENED");
    EXPECT_EQ(next_type(*server), "SESSION");
    EXPECT_EQ(open_behind(gateway.port(), "", "FILER"),
              "ERROR NYM_ERROR_NOT_ALLOWED: no PROXY protocol header from 127.0.0.9, which is in "
              "proxy_protocol_from");
    auto second = registered_from(gateway.port(), "FILER");
    proto::Bytes open;
    proto::write_open(open, "FILER");
    direct_before.send(open);
    EXPECT_EQ(next_type(direct_before), "OPENED");
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(30s), 0);
}

// ---- Through HAProxy -------------------------------------------------------------

std::string find_haproxy() {
    for (const char *path : {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy", "/usr/bin/haproxy"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        close(fd);
        return 0;
    }
    close(fd);
    return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, from the kernel's table
// (a connection to find out would reach the gateway through HAProxy).
bool listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::ostringstream local;
    local << "0100007F:" << std::uppercase << std::hex;
    local.width(4);
    local.fill('0');
    local << port;
    while (std::getline(table, line))
        if (line.find(" " + local.str() + " 00000000:0000 0A ") != std::string::npos) return true;
    return false;
}

TEST(ThroughHaproxy, TheGatewaySeesTheCallersOwnAddress) {
    const std::string haproxy = find_haproxy();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup-deps installs it)";
    SignalGateway gateway(
        "proxy_protocol_from = 127.0.0.9\nallow_servers = 127.0.0.1, 127.0.0.6\nallow_callers = 127.0.0.5\n");
    auto server = registered_from(gateway.port(), "FILER");
    const std::string dir = make_temp_dir();
    std::unique_ptr<BackgroundProcess> balancer;
    std::uint16_t port = 0;
    // The port is picked free, but another process may take it first: then
    // HAProxy ends at once, and another port is tried.
    for (int attempt = 0; attempt < 5 && !balancer; ++attempt) {
        port = free_port();
        std::ofstream(dir + "/haproxy.cfg")
            << "global\n"
               "    maxconn 100\n"
               "defaults\n"
               "    mode tcp\n"
               "    timeout connect 2s\n"
               "    timeout client 30s\n"
               "    timeout server 30s\n"
               "frontend callers\n"
               "    bind 127.0.0.1:"
            << port
            << "\n"
               "    default_backend gateways\n"
               "backend gateways\n"
               "    server gw 127.0.0.1:"
            << gateway.port() << " send-proxy-v2 source " << kBalancer << "\n";
        BackgroundOptions options;
        options.stdout_path = options.stderr_path = dir + "/haproxy.log";
        auto started = std::make_unique<BackgroundProcess>(
            haproxy, std::vector<std::string>{"-f", dir + "/haproxy.cfg", "-db"}, options);
        wait_until([&] { return listening(port) || started->wait_for_exit(0ms).has_value(); }, 10s);
        if (listening(port)) balancer = std::move(started);
    }
    ASSERT_TRUE(balancer) << "HAProxy did not start";

    RawClient caller(port, "127.0.0.5");
    const auto opened = caller.open_program("FILER");
    EXPECT_TRUE(opened && opened->type == FrameType::opened) << refusal_of(opened);
    EXPECT_EQ(next_type(*server), "SESSION");
    // A caller of another address is judged by its own address too.
    RawClient other(port, "127.0.0.6");
    EXPECT_EQ(refusal_of(other.open_program("FILER")),
              "REFUSED NYM_ERROR_NOT_ALLOWED: callers may not connect from 127.0.0.6");
    EXPECT_TRUE(gateway.wait_for_log("refused 127.0.0.6:")) << gateway.log();
    EXPECT_EQ(gateway.log().find("127.0.0.9"), std::string::npos) << gateway.log();

    balancer->stop(SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace nym::gw::test
