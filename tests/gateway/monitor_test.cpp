// The gateway's monitoring port against the real gateway: what /healthz,
// /metrics, /status and / show of registrations and a running session,
// what it refuses, its bound on connections and the room it makes past it,
// the hosts it answers for, and /healthz while the gateway drains.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "signal_gateway.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

constexpr int kReadLimitMs = 10'000;

// A program ID (visible ASCII) with characters that JSON, HTML and
// Prometheus must each escape.
const std::string kOddProgram = "<b>\"Q&\\";

// A plain TCP connection to the monitoring port.
class HttpConnection {
public:
    // From source, a loopback address, when given.
    explicit HttpConnection(std::uint16_t port, const char *source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) return;
        }
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0;
    }
    ~HttpConnection() { ::close(fd_); }
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    bool connected() const { return connected_; }
    // Whether the gateway has closed the connection (or sent something)
    // by now, without waiting.
    bool readable_now() const {
        pollfd wait{fd_, POLLIN, 0};
        return ::poll(&wait, 1, 0) > 0;
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // Everything until the gateway closes (or the limit passes: then
    // timed_out is set).
    std::string read_all(int limit_ms = kReadLimitMs) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd wait{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                timed_out = true;
                return text;
            }
            char chunk[4096];
            const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return text;
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    bool timed_out = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

HttpAnswer parse_answer(const std::string &text) {
    HttpAnswer answer;
    const auto end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    answer.head = text.substr(0, end);
    answer.body = text.substr(end + 4);
    return answer;
}

HttpAnswer request(std::uint16_t port, std::string_view raw) {
    HttpConnection connection(port);
    EXPECT_TRUE(connection.connected());
    connection.send(raw);
    return parse_answer(connection.read_all());
}

HttpAnswer get(std::uint16_t port, std::string_view path) {
    return request(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// The monitoring port, from the gateway's log line.
std::uint16_t monitor_port(const SignalGateway &gateway) {
    constexpr std::string_view kLine = "monitoring on 127.0.0.1:";
    if (!gateway.wait_for_log(kLine)) return 0;
    const std::string log = gateway.log();
    return static_cast<std::uint16_t>(std::stoi(log.substr(log.find(kLine) + kLine.size())));
}

void expect_has(const std::string &text, std::string_view part) {
    EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in\n" << text;
}

// The value of a metric line "name value", or -1 when there is none.
long metric_value(const std::string &body, const std::string &name) {
    const auto at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stol(body.substr(at + name.size() + 2));
}

// A server of program in a session whose caller has sent a CALL that the
// server has read and not answered.
struct RunningCall {
    std::unique_ptr<RawClient> server;
    std::unique_ptr<RawClient> caller;
};

RunningCall running_call(const SignalGateway &gateway, std::string_view program) {
    RunningCall pair;
    pair.server = registered_from(gateway.port(), program);
    pair.caller = opened_from(gateway.port(), program);
    EXPECT_EQ(next_type(*pair.server), "SESSION");
    pair.caller->send(call("F"));
    pair.caller->send(empty(FrameType::call_end));
    EXPECT_EQ(next_type(*pair.server), "CALL");
    EXPECT_EQ(next_type(*pair.server), "CALL_END");
    return pair;
}

constexpr const char *kMonitorConfig = "monitor_listen = 127.0.0.1:0\n";

TEST(Monitor, ShowsRegistrationsSessionsAndCounters) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    auto idle = registered_from(gateway.port(), "IDLE");
    auto odd = registered_from(gateway.port(), kOddProgram);
    auto call = running_call(gateway, "SESS");
    // Its only server is busy: a second caller of SESS waits.
    RawClient waiting(gateway.port());
    waiting.exchange_preambles();
    proto::Bytes open_sess;
    proto::write_open(open_sess, "SESS");
    waiting.send(open_sess);
    ASSERT_TRUE(gateway.wait_for_log("waits for a server of program SESS")) << gateway.log();
    // Without a users file every logon is refused.
    RawClient logon(gateway.port());
    EXPECT_EQ(logon.logon("000", "ADMIN", "secret")->type, FrameType::refused);

    const auto health = get(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");

    const auto metrics = get(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    expect_has(metrics.head, "Content-Type: text/plain; version=0.0.4");
    for (const char *line :
         {"nym_gateway_registrations{program=\"IDLE\",state=\"idle\"} 1\n",
          "nym_gateway_registrations{program=\"SESS\",state=\"busy\"} 1\n",
          "nym_gateway_registrations{program=\"SESS\",state=\"idle\"} 0\n",
          "nym_gateway_registrations{program=\"<b>\\\"Q&\\\\\",state=\"idle\"} 1\n",
          "nym_gateway_sessions 1\n", "nym_gateway_sessions_started_total 1\n",
          "nym_gateway_callers_waiting 1\n", "nym_gateway_logons_total{result=\"refused\"} 1\n",
          "nym_gateway_logons_total{result=\"accepted\"} 0\n",
          "nym_gateway_refusals_total{key=\"NYM_ERROR_LOGON\"} 1\n", "nym_gateway_calls_relayed_total 1\n",
          "nym_gateway_frames_relayed_total{direction=\"to_server\"} 2\n",
          "nym_gateway_frames_relayed_total{direction=\"to_caller\"} 0\n",
          "nym_gateway_bytes_relayed_total{direction=\"to_caller\"} 0\n",
          "# TYPE nym_gateway_uptime_seconds gauge\n", "nym_gateway_build_info{version=\""})
        expect_has(metrics.body, line);
    // Two idle servers, the pair in the session and the waiting caller; the
    // refused logon's connection may not have closed yet.
    const long open = metric_value(metrics.body, "nym_gateway_connections_open");
    EXPECT_TRUE(open == 5 || open == 6) << metrics.body;
    EXPECT_EQ(metrics.body.find("nym_gateway_bytes_relayed_total{direction=\"to_server\"} 0\n"),
              std::string::npos);

    const auto status = get(port, "/status");
    EXPECT_EQ(status.status, 200);
    expect_has(status.head, "Content-Type: application/json");
    for (const char *part :
         {"{\"program\":\"IDLE\",\"servers\":[{\"address\":\"127.0.0.1:", "\"program\":\"<b>\\\"Q&\\\\\"",
          "\"state\":\"busy\"", "\"sessions\":[{\"program\":\"SESS\",\"caller\":\"127.0.0.1:",
          "\"bytes_to_caller\":0", "\"waiting\":[{\"program\":\"SESS\",\"caller\":\"127.0.0.1:"})
        expect_has(status.body, part);

    const auto page = get(port, "/");
    EXPECT_EQ(page.status, 200);
    expect_has(page.head, "Content-Type: text/html");
    for (const char *part : {"<meta http-equiv=\"refresh\" content=\"5\">", "<td>SESS</td>", "<td>busy</td>",
                             "<td>IDLE</td>", "<td>&lt;b&gt;&quot;Q&amp;\\</td>"})
        expect_has(page.body, part);
    EXPECT_EQ(page.body.find("<b>"), std::string::npos) << page.body;
}

TEST(Monitor, AnswersOnlyWhatItServes) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    const std::string big_header = "X-Filler: " + std::string(9000, 'a') + "\r\n";
    const struct {
        const char *what;
        std::string raw;
        int status;
    } cases[] = {
        {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", 404},
        {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE / HTTP/1.1\r\n\r\n", 405},
        {"head too large", "GET / HTTP/1.1\r\n" + big_header + "\r\n", 431},
        {"not HTTP", std::string("\x01\x02 nonsense\r\n\r\n"), 400},
        {"query string", "GET /healthz?x=1 HTTP/1.1\r\n\r\n", 200},
    };
    for (const auto &c : cases) {
        const auto answer = request(port, c.raw);
        EXPECT_EQ(answer.status, c.status) << c.what;
        expect_has(answer.head, "Connection: close");
    }
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(parse_answer([&] {
                  HttpConnection silent(port);
                  // The head must arrive within the read deadline.
                  silent.send("GET / HTTP/1.1\r\n");
                  return silent.read_all();
              }())
                  .status,
              408);
    // The head timeout is 2 s: a socket that sends nothing holds its place
    // no longer.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(4'000));
}

// At most 16 connections are open at once. A new one past them makes room:
// the connection that has waited longest for its request head is closed
// unanswered, and the new one is answered.
TEST(Monitor, MakesRoomPastTheLimit) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<HttpConnection>(port));
        ASSERT_TRUE(held.back()->connected());
    }
    EXPECT_EQ(get(port, "/healthz").status, 200);
    // The oldest made room; the others are still open and get their answer.
    EXPECT_EQ(held.front()->read_all(3'000), "");
    EXPECT_FALSE(held.front()->timed_out);
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->readable_now()) << i;
    held.back()->send("GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse_answer(held.back()->read_all()).status, 200);
}

// Regression: 16 idle sockets held the port, and every /healthz of a
// balancer was closed unanswered. However many sockets sit idle, each probe
// is answered at once, and no more than 16 connections stay open.
TEST(Monitor, HealthzAnswersWhileIdleSocketsHoldThePort) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<HttpConnection>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    for (int probe = 0; probe < 20; ++probe) {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(get(port, "/healthz").status, 200) << "probe " << probe;
        // Well below the head timeout: no probe waits for an idle socket to go.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1000)) << probe;
        // More idle sockets between the probes.
        idle.push_back(std::make_unique<HttpConnection>(port));
    }
    std::size_t open = 0;
    for (const auto &connection : idle) open += connection->readable_now() ? 0 : 1;
    EXPECT_LE(open, 16u);
    EXPECT_GE(open, 1u);
}

// Room is made at the cost of the address that holds the most connections:
// a flood from one address cannot close a slow prober's connection from
// another.
TEST(Monitor, RoomIsTakenFromTheAddressWithTheMostConnections) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    HttpConnection prober(port, "127.0.0.1");
    ASSERT_TRUE(prober.connected());
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<HttpConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(flood.back()->connected());
    }
    // The prober, the oldest of all, is still open and answered.
    EXPECT_EQ(get(port, "/healthz").status, 200);
    EXPECT_FALSE(prober.readable_now());
    prober.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(parse_answer(prober.read_all()).status, 200);
}

// A request is answered only for a Host that is an address, localhost or
// a name of monitor_hosts, so that a page of another site whose name has
// been made to point here (DNS rebinding) cannot read it. Without a Host
// there is no name to check.
TEST(Monitor, AnswersOnlyForItsOwnHosts) {
    SignalGateway gateway(std::string(kMonitorConfig) + "monitor_hosts = gw1.example, Status.Example.\n");
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    const std::string at = ":" + std::to_string(port);
    const struct {
        std::string host;  // the Host header line, or the whole head after the request line
        int status;
    } cases[] = {
        {"Host: 127.0.0.1" + at, 200},
        {"Host: 10.9.8.7", 200},
        {"Host: [::1]" + at, 200},
        {"Host: [2001:db8::1]", 200},
        {"Host: localhost", 200},
        {"Host: LocalHost" + at, 200},
        {"Host: localhost.", 200},
        {"Host: gw1.example" + at, 200},
        {"Host: GW1.EXAMPLE", 200},
        {"Host: status.example:8080", 200},
        {"Host: status.example.", 200},
        {"Host:", 200},
        {"", 200},
        {"Host: evil.example", 421},
        {"Host: gw1.example.evil.example", 421},
        {"Host: 127.0.0.1.evil.example" + at, 421},
        {"Host: localhost.evil.example", 421},
        {"Host: 127.1", 421},
        {"Host: [fe80::1%25eth0]", 421},
        {"Host: evil.example\r\nX-Forwarded-Host: localhost", 421},
        {"Host: localhost\r\nHost: evil.example", 400},
        {"Host: localhost:http", 400},
        {"Host: localhost:99999", 400},
        {"Host: [::1", 400},
        {"Host: evil example", 400},
        {"Host: a/b", 400},
        {"Host: user@localhost", 400},
    };
    for (const auto &c : cases) {
        for (const char *version : {"HTTP/1.1", "HTTP/1.0"}) {
            const std::string head = "GET /status " + std::string(version) + "\r\n" + c.host +
                                     (c.host.empty() ? "" : "\r\n") + "\r\n";
            const auto answer = request(port, head);
            EXPECT_EQ(answer.status, c.status) << head;
            if (c.status == 421) {
                EXPECT_EQ(answer.body.find("\"programs\""), std::string::npos) << head;
                expect_has(answer.body, "monitor_hosts");
            }
        }
    }
    // A target in absolute form names its host as well: both must be served.
    EXPECT_EQ(request(port, "GET http://evil.example/status HTTP/1.1\r\nHost: localhost\r\n\r\n").status,
              421);
    EXPECT_EQ(
        request(port, "GET http://localhost" + at + "/status HTTP/1.1\r\nHost: localhost\r\n\r\n").status,
        200);
    // HEAD is checked the same way.
    EXPECT_EQ(request(port, "HEAD /healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 421);
}

// monitor_hosts comes with a reload, for the next request.
TEST(Monitor, MonitorHostsComeWithAReload) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    constexpr std::string_view kRequest = "GET /healthz HTTP/1.1\r\nHost: gw1.example\r\n\r\n";
    EXPECT_EQ(request(port, kRequest).status, 421);
    gateway.write_file("gw.ini", std::string(kMonitorConfig) + "monitor_hosts = gw1.example\n");
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("settings reloaded")) << gateway.log();
    EXPECT_EQ(request(port, kRequest).status, 200);
}

TEST(Monitor, HealthzSaysStoppingWhileTheGatewayDrains) {
    SignalGateway gateway(std::string(kMonitorConfig) + "shutdown_grace_ms = 20000\n");
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    auto call = running_call(gateway, "SESS");
    gateway.signal(SIGTERM);
    ASSERT_TRUE(gateway.wait_for_log("letting running calls finish")) << gateway.log();
    const auto health = get(port, "/healthz");
    EXPECT_EQ(health.status, 503);
    expect_has(get(port, "/metrics").body, "nym_gateway_stopping 1\n");
    // The reply ends the call, the session and the gateway; the monitoring
    // port goes with it.
    call.server->send(reply());
    call.server->send(reply_end(proto::Outcome::ok));
    EXPECT_EQ(gateway.wait_for_exit(std::chrono::seconds(20)), 0) << gateway.log();
    EXPECT_FALSE(HttpConnection(port).connected());
}

TEST(Monitor, IsOffUnlessAsked) {
    SignalGateway gateway("");
    EXPECT_EQ(gateway.log().find("monitoring on"), std::string::npos) << gateway.log();
}

}  // namespace
}  // namespace nym::gw::test
