// The gateway's monitoring port against the real gateway: what /healthz,
// /metrics, /status and / show of registrations and a running session,
// what it refuses, its bound on connections and the room it makes past it,
// the hosts it answers for, and /healthz while the gateway drains.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "monitor_http.h"
#include "signal_gateway.h"

namespace nym::gw::test {
namespace {

using proto::FrameType;

// A program ID (visible ASCII) with characters that JSON, HTML and
// Prometheus must each escape.
const std::string kOddProgram = "<b>\"Q&\\";

// A server of program in a session whose caller has sent a CALL that the
// server has read and not answered.
struct RunningCall {
    // Both clients have to stay alive as long as the session is needed: destroying a RawClient
    // closes its connection.
    std::unique_ptr<RawClient> server;
    std::unique_ptr<RawClient> caller;
};

// The server registers first, so that the OPEN finds it free. Reading CALL and CALL_END at the
// server proves that the gateway has relayed both frames before a test looks at the counters or
// sends a signal.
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
    const auto open = static_cast<long>(metric_value(metrics.body, "nym_gateway_connections_open"));
    EXPECT_TRUE(open == 5 || open == 6) << metrics.body;
    EXPECT_EQ(metrics.body.find("nym_gateway_bytes_relayed_total{direction=\"to_server\"} 0\n"),
              std::string::npos);
    // Clean in the text format, the odd program ID's labels included.
    check_with_promtool(metrics.body);

    const auto status = get(port, "/status");
    EXPECT_EQ(status.status, 200);
    expect_has(status.head, "Content-Type: application/json");
    for (const char *part :
         {"{\"program\":\"IDLE\",\"servers\":[{\"address\":\"127.0.0.1:", "\"program\":\"<b>\\\"Q&\\\\\"",
          "\"state\":\"busy\"", "\"sessions\":[{\"program\":\"SESS\",\"caller\":\"127.0.0.1:",
          "\"bytes_to_caller\":0", "\"waiting\":[{\"program\":\"SESS\",\"caller\":\"127.0.0.1:",
          "\"idle\":0,\"busy\":1,\"waiting\":1,\"calls_last_minute\":0", "\"caller_identity\":\"\"",
          "\"duration_seconds\":", "\"tls\":\"off\"", "\"last_reload\":null"})
        expect_has(status.body, part);
    expect_has(status.body, "\"listen\":\"127.0.0.1:" + std::to_string(gateway.port()) + "\"");
    expect_has(status.body, "\"monitor\":\"127.0.0.1:" + std::to_string(port) + "\"");

    const auto page = get(port, "/");
    EXPECT_EQ(page.status, 200);
    expect_has(page.head, "Content-Type: text/html");
    for (const char *part : {"<meta http-equiv=\"refresh\" content=\"5\">", "<td>SESS</td>", "<td>busy</td>",
                             "<td>IDLE</td>", "<td>&lt;b&gt;&quot;Q&amp;\\</td>"})
        expect_has(page.body, part);
    EXPECT_EQ(page.body.find("<b>"), std::string::npos) << page.body;
}

// One call answered ok, one answered with another outcome, one that the
// server's end leaves unanswered, and a caller refused while the only
// server is busy: /metrics counts each by program and how it ended, with
// the times of the answered ones as a histogram; /status and / tell the
// last minute and hour; the session's end in the log says how long it
// lasted and how many bytes went each way.
TEST(Monitor, CountsCallsByProgramAndHowTheyEnded) {
    SignalGateway gateway(std::string(kMonitorConfig) + "busy_wait_ms = 0\n");
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    auto server = registered_from(gateway.port(), "FILER");
    auto caller = opened_from(gateway.port(), "FILER");
    ASSERT_EQ(next_type(*server), "SESSION");
    const auto call_frame = call("F");
    const auto call_end = empty(FrameType::call_end);
    const auto answered_ok = reply_end(proto::Outcome::ok);
    const auto answered_badly = reply_end(proto::Outcome::failure, "NO_FILE", "no such file");
    for (const auto *end : {&answered_ok, &answered_badly}) {
        caller->send(call_frame);
        caller->send(call_end);
        EXPECT_EQ(next_type(*server), "CALL");
        EXPECT_EQ(next_type(*server), "CALL_END");
        server->send(reply());
        server->send(*end);
        EXPECT_EQ(next_type(*caller), "REPLY");
        EXPECT_EQ(next_type(*caller), "REPLY_END");
    }
    RawClient busy(gateway.port());
    EXPECT_EQ(refusal_of(busy.open_program("FILER")).substr(0, 23), "REFUSED NYM_ERROR_BUSY:");
    // Not registered: no figures of its own.
    RawClient stranger(gateway.port());
    EXPECT_EQ(refusal_of(stranger.open_program("NEVER")).substr(0, 33), "REFUSED NYM_ERROR_NOT_REGISTERED:");
    caller->send(call_frame);
    caller->send(call_end);
    EXPECT_EQ(next_type(*server), "CALL");
    EXPECT_EQ(next_type(*server), "CALL_END");
    server->reset();
    EXPECT_EQ(next_type(*caller), "ERROR");
    ASSERT_TRUE(gateway.wait_for_log("session ended: program FILER")) << gateway.log();

    // The session's end: its length, then the bytes of the frames each way.
    const std::size_t to_server = 3 * (call_frame.size() + call_end.size());
    const std::size_t to_caller = 2 * reply().size() + answered_ok.size() + answered_badly.size();
    const std::regex ended(
        "session ended: program FILER, caller 127\\.0\\.0\\.1:\\d+, server "
        "127\\.0\\.0\\.1:\\d+, lasted \\d+\\.\\d{3} s, " +
        std::to_string(to_server) + " bytes to the server, " + std::to_string(to_caller) +
        " bytes to the caller: server of program FILER ended the connection during a call\n");
    EXPECT_TRUE(std::regex_search(gateway.log(), ended)) << gateway.log();

    const auto metrics = get(port, "/metrics").body;
    for (const char *line : {
             "nym_gateway_program_calls_total{program=\"FILER\",result=\"ok\"} 1\n",
             "nym_gateway_program_calls_total{program=\"FILER\",result=\"error\"} 1\n",
             "nym_gateway_program_calls_total{program=\"FILER\",result=\"unanswered\"} 1\n",
             "# TYPE nym_gateway_call_duration_seconds histogram\n",
             "nym_gateway_call_duration_seconds_bucket{program=\"FILER\",le=\"+Inf\"} 2\n",
             "nym_gateway_call_duration_seconds_bucket{program=\"FILER\",le=\"30\"} 2\n",
             "nym_gateway_call_duration_seconds_count{program=\"FILER\"} 2\n",
             "nym_gateway_program_refusals_total{program=\"FILER\",key=\"NYM_ERROR_BUSY\"} 1\n",
             "nym_gateway_calls_relayed_total 3\n",
         })
        expect_has(metrics, line);
    EXPECT_GT(metric_value(metrics, "nym_gateway_call_duration_seconds_sum{program=\"FILER\"}"), 0)
        << metrics;
    EXPECT_EQ(metrics.find("program=\"NEVER\""), std::string::npos) << metrics;
    // What every process shows: its files (the listening sockets, the
    // streams), its memory and its start, a moment ago.
    EXPECT_GE(metric_value(metrics, "process_open_fds"), 4) << metrics;
    EXPECT_GT(metric_value(metrics, "process_max_fds"), 4) << metrics;
    EXPECT_GT(metric_value(metrics, "process_resident_memory_bytes"), 1e6) << metrics;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(metric_value(metrics, "process_start_time_seconds"), now, 120) << metrics;
    check_with_promtool(metrics);

    const auto status = get(port, "/status").body;
    // Two answered calls: their p50 and p99 are numbers.
    EXPECT_TRUE(std::regex_search(status, std::regex("\"program\":\"FILER\",\"servers\":\\[\\],\"idle\":0,"
                                                     "\"busy\":0,\"waiting\":0,\"calls_last_minute\":3,"
                                                     "\"failures_last_minute\":2,\"calls_last_hour\":3,"
                                                     "\"failures_last_hour\":2,\"p50_seconds\":[0-9.e-]+,"
                                                     "\"p99_seconds\":[0-9.e-]+\\}")))
        << status;
    expect_has(status, "\"calls\":{\"calls_last_minute\":3,");
    const auto page = get(port, "/").body;
    for (const char *part :
         {"<td>FILER</td><td class=\"n\">0</td><td class=\"n\">0</td><td class=\"n\">0</td>"
          "<td class=\"n\">3</td><td class=\"n\">2</td><td class=\"n\">3</td>"
          "<td class=\"n\">2</td>",
          "<title>calls per second of program FILER, last hour</title>",
          "<title>p99 call time of all programs, last hour</title>"})
        expect_has(page, part);
}

// Each reload is counted with its result; the time of the last one, and
// the faults of a refused one, are shown.
TEST(Monitor, ReloadsAreCountedWithTheirResult) {
    SignalGateway gateway(kMonitorConfig);
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("settings reloaded")) << gateway.log();
    auto metrics = get(port, "/metrics").body;
    expect_has(metrics, "nym_gateway_reloads_total{result=\"applied\"} 1\n");
    expect_has(metrics, "nym_gateway_last_reload_success 1\n");

    gateway.write_file("gw.ini", std::string(kMonitorConfig) + "bogus = 1\n");
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_log("reload refused: the settings in use stay")) << gateway.log();
    metrics = get(port, "/metrics").body;
    for (const char *line :
         {"nym_gateway_reloads_total{result=\"applied\"} 1\n",
          "nym_gateway_reloads_total{result=\"refused\"} 1\n", "nym_gateway_last_reload_success 0\n"})
        expect_has(metrics, line);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(metric_value(metrics, "nym_gateway_last_reload_timestamp_seconds"), now, 60) << metrics;
    check_with_promtool(metrics);
    const auto status = get(port, "/status").body;
    expect_has(status, "\"result\":\"refused\",\"faults\":[\"");
    expect_has(status, "gw.ini:2: unknown key \\\"bogus\\\"\"]}");
    const auto page = get(port, "/").body;
    expect_has(page, "<td class=\"refused\">");
    expect_has(page, ": refused: ");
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
    // The grace period has to outlast the requests below, since the call stays unanswered until
    // they are done.
    SignalGateway gateway(std::string(kMonitorConfig) + "shutdown_grace_ms = 20000\n");
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    // The open call is what keeps the gateway draining; with nothing to wait for, it could be gone
    // before the first request.
    auto call = running_call(gateway, "SESS");
    gateway.signal(SIGTERM);
    // Waits until the signal has been acted on; a request sent straight after it could still see
    // the gateway as healthy.
    ASSERT_TRUE(gateway.wait_for_log("letting running calls finish")) << gateway.log();
    const auto health = get(port, "/healthz");
    EXPECT_EQ(health.status, 503);
    expect_has(get(port, "/metrics").body, "nym_gateway_stopping 1\n");
    // The reply ends the call, the session and the gateway; the monitoring
    // port goes with it.
    call.server->send(reply());
    call.server->send(reply_end(proto::Outcome::ok));
    EXPECT_EQ(gateway.wait_for_exit(std::chrono::seconds(20)), 0) << gateway.log();
    // The process has exited, so nothing listens on the port and the connect is refused.
    EXPECT_FALSE(HttpConnection(port).connected());
}

TEST(Monitor, IsOffUnlessAsked) {
    SignalGateway gateway("");
    EXPECT_EQ(gateway.log().find("monitoring on"), std::string::npos) << gateway.log();
}

}  // namespace
}  // namespace nym::gw::test
