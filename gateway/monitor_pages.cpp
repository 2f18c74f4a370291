#include "monitor_pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "nym_version.h"
#include "program_caller.h"
#include "refusal_counts.h"
#include "registered_server.h"
#include "session.h"
#include "text_escape.h"

namespace nym::gw {
namespace {

using SystemClock = std::chrono::system_clock;

// "2026-12-15T20:30:00Z"
std::string utc_text(SystemClock::time_point when) {
    const std::time_t seconds = SystemClock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// What /status and / show: taken from the registry and the sessions.
struct ServerRow {
    std::string address;
    bool busy = false;
    SystemClock::time_point since;
    bool tls = false;
};
struct SessionRow {
    std::string program, caller, server;
    SystemClock::time_point since;
    std::uint64_t to_server = 0, to_caller = 0;
    bool caller_tls = false, server_tls = false;
};
struct WaiterRow {
    std::string program, caller;
    SystemClock::time_point since;
    bool tls = false;
};
struct Snapshot {
    std::map<std::string, std::vector<ServerRow>> programs;
    std::vector<SessionRow> sessions;
    std::vector<WaiterRow> waiting;
};

Snapshot take_snapshot(const GatewayContext &context) {
    Snapshot snapshot;
    for (const auto &program : context.registry.programs()) {
        auto &rows = snapshot.programs[program];
        for (const auto &server : context.registry.idle(program))
            rows.push_back({server->link().peer(), false, server->since(), server->link().is_tls()});
        for (const auto &caller : context.registry.waiters(program))
            snapshot.waiting.push_back(
                {program, caller->link().peer(), caller->since(), caller->link().is_tls()});
    }
    for (const Session *session : context.sessions) {
        const bool caller_tls = session->over_tls(Session::caller_side);
        const bool server_tls = session->over_tls(Session::server_side);
        snapshot.programs[session->program()].push_back(
            {session->peer(Session::server_side), true, session->since(), server_tls});
        snapshot.sessions.push_back({session->program(), session->peer(Session::caller_side),
                                     session->peer(Session::server_side), session->since(),
                                     session->bytes_relayed(Session::caller_side),
                                     session->bytes_relayed(Session::server_side), caller_tls, server_tls});
    }
    return snapshot;
}

void metric_head(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void metric(std::string &out, const std::string &name, std::uint64_t value) {
    out += name + " " + std::to_string(value) + "\n";
}

MonitorPage metrics_page(const GatewayContext &context) {
    const auto &counters = context.counters;
    std::string out;
    metric_head(out, "nym_gateway_build_info", "gauge", "The gateway's version.");
    metric(out, "nym_gateway_build_info{version=\"" + label_escape(NYM_VERSION) + "\"}", 1);
    metric_head(out, "nym_gateway_uptime_seconds", "gauge", "Seconds since the gateway started.");
    metric(out, "nym_gateway_uptime_seconds",
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - counters.started)
                                          .count()));
    metric_head(out, "nym_gateway_stopping", "gauge", "1 while the gateway drains before it stops.");
    metric(out, "nym_gateway_stopping", context.stopping ? 1 : 0);
    metric_head(out, "nym_gateway_connections_open", "gauge", "Open connections of callers and servers.");
    metric(out, "nym_gateway_connections_open", context.links.size());
    metric_head(out, "nym_gateway_registrations", "gauge", "Registered servers by program ID and state.");
    std::size_t waiting = 0;
    for (const auto &program : context.registry.programs()) {
        const auto counts = context.registry.counts(program);
        waiting += context.registry.waiters(program).size();
        const std::string label = "{program=\"" + label_escape(program) + "\",state=\"";
        metric(out, "nym_gateway_registrations" + label + "idle\"}", counts.idle);
        metric(out, "nym_gateway_registrations" + label + "busy\"}", counts.busy);
    }
    metric_head(out, "nym_gateway_sessions", "gauge", "Running sessions.");
    metric(out, "nym_gateway_sessions", context.sessions.size());
    metric_head(out, "nym_gateway_callers_waiting", "gauge", "Callers waiting for a server.");
    metric(out, "nym_gateway_callers_waiting", waiting);
    metric_head(out, "nym_gateway_sessions_started_total", "counter", "Sessions begun.");
    metric(out, "nym_gateway_sessions_started_total", counters.sessions_started);
    metric_head(out, "nym_gateway_calls_relayed_total", "counter", "Calls passed from callers to servers.");
    metric(out, "nym_gateway_calls_relayed_total", counters.calls_relayed);
    metric_head(out, "nym_gateway_frames_relayed_total", "counter", "Frames relayed, by direction.");
    metric(out, "nym_gateway_frames_relayed_total{direction=\"to_server\"}", counters.frames_relayed[0]);
    metric(out, "nym_gateway_frames_relayed_total{direction=\"to_caller\"}", counters.frames_relayed[1]);
    metric_head(out, "nym_gateway_bytes_relayed_total", "counter", "Bytes of frames relayed, by direction.");
    metric(out, "nym_gateway_bytes_relayed_total{direction=\"to_server\"}", counters.bytes_relayed[0]);
    metric(out, "nym_gateway_bytes_relayed_total{direction=\"to_caller\"}", counters.bytes_relayed[1]);
    metric_head(out, "nym_gateway_logons_total", "counter", "Logons by result.");
    metric(out, "nym_gateway_logons_total{result=\"accepted\"}", counters.logons_accepted);
    metric(out, "nym_gateway_logons_total{result=\"refused\"}", counters.logons_refused);
    metric_head(out, "nym_gateway_refusals_total", "counter", "REFUSED and ERROR frames sent, by key.");
    for (const auto &[key, count] : refusal_counts())
        metric(out, "nym_gateway_refusals_total{key=\"" + label_escape(key) + "\"}", count);
    return {200, "text/plain; version=0.0.4; charset=utf-8", std::move(out)};
}

std::string quoted(std::string_view text) {
    return "\"" + json_escape(text) + "\"";
}

const char *json_bool(bool value) {
    return value ? "true" : "false";
}

// How a connection comes, for the HTML page.
const char *transport_text(bool tls) {
    return tls ? "TLS" : "plain TCP";
}

MonitorPage status_page(const GatewayContext &context) {
    const auto snapshot = take_snapshot(context);
    std::string out = "{\"version\":" + quoted(NYM_VERSION) +
                      ",\"stopping\":" + (context.stopping ? "true" : "false") + ",\"programs\":[";
    bool first = true;
    for (const auto &[program, servers] : snapshot.programs) {
        out += std::string(first ? "" : ",") + "{\"program\":" + quoted(program) + ",\"servers\":[";
        first = false;
        bool first_server = true;
        for (const auto &server : servers) {
            out += std::string(first_server ? "" : ",") + "{\"address\":" + quoted(server.address) +
                   ",\"state\":" + (server.busy ? "\"busy\"" : "\"idle\"") +
                   ",\"tls\":" + json_bool(server.tls) + ",\"since\":" + quoted(utc_text(server.since)) + "}";
            first_server = false;
        }
        out += "]}";
    }
    out += "],\"sessions\":[";
    first = true;
    for (const auto &session : snapshot.sessions) {
        out += std::string(first ? "" : ",") + "{\"program\":" + quoted(session.program) +
               ",\"caller\":" + quoted(session.caller) + ",\"server\":" + quoted(session.server) +
               ",\"since\":" + quoted(utc_text(session.since)) +
               ",\"bytes_to_server\":" + std::to_string(session.to_server) +
               ",\"bytes_to_caller\":" + std::to_string(session.to_caller) +
               ",\"caller_tls\":" + json_bool(session.caller_tls) +
               ",\"server_tls\":" + json_bool(session.server_tls) + "}";
        first = false;
    }
    out += "],\"waiting\":[";
    first = true;
    for (const auto &waiter : snapshot.waiting) {
        out += std::string(first ? "" : ",") + "{\"program\":" + quoted(waiter.program) +
               ",\"caller\":" + quoted(waiter.caller) + ",\"tls\":" + json_bool(waiter.tls) +
               ",\"since\":" + quoted(utc_text(waiter.since)) + "}";
        first = false;
    }
    out += "]}\n";
    return {200, "application/json", std::move(out)};
}

std::string cell(std::string_view text) {
    return "<td>" + html_escape(text) + "</td>";
}

MonitorPage html_page(const GatewayContext &context) {
    const auto snapshot = take_snapshot(context);
    std::string out =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"5\"><title>nymgw status</title>"
        "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
        "td,th{border:1px solid #999;padding:2px 6px;text-align:left}</style></head><body>\n"
        "<h1>nymgw " +
        html_escape(NYM_VERSION) + "</h1>\n<p>" + (context.stopping ? "stopping" : "accepting") + ", " +
        std::to_string(context.links.size()) + " connections open</p>\n";
    out +=
        "<h2>Programs</h2>\n<table><tr><th>program</th><th>server</th><th>state</th><th>over</th>"
        "<th>since</th></tr>\n";
    for (const auto &[program, servers] : snapshot.programs)
        for (const auto &server : servers)
            out += "<tr>" + cell(program) + cell(server.address) + cell(server.busy ? "busy" : "idle") +
                   cell(transport_text(server.tls)) + cell(utc_text(server.since)) + "</tr>\n";
    out +=
        "</table>\n<h2>Sessions</h2>\n<table><tr><th>program</th><th>caller</th><th>server</th>"
        "<th>caller over</th><th>server over</th><th>since</th><th>bytes to server</th>"
        "<th>bytes to caller</th></tr>\n";
    for (const auto &session : snapshot.sessions)
        out += "<tr>" + cell(session.program) + cell(session.caller) + cell(session.server) +
               cell(transport_text(session.caller_tls)) + cell(transport_text(session.server_tls)) +
               cell(utc_text(session.since)) + cell(std::to_string(session.to_server)) +
               cell(std::to_string(session.to_caller)) + "</tr>\n";
    out +=
        "</table>\n<h2>Waiting callers</h2>\n<table><tr><th>program</th><th>caller</th><th>over</th>"
        "<th>since</th></tr>\n";
    for (const auto &waiter : snapshot.waiting)
        out += "<tr>" + cell(waiter.program) + cell(waiter.caller) + cell(transport_text(waiter.tls)) +
               cell(utc_text(waiter.since)) + "</tr>\n";
    out += "</table>\n</body></html>\n";
    return {200, "text/html; charset=utf-8", std::move(out)};
}

}  // namespace

MonitorPage monitor_page(const GatewayContext &context, std::string_view path) {
    if (path == "/healthz") {
        if (context.stopping) return {503, "text/plain; charset=utf-8", "stopping\n"};
        return {200, "text/plain; charset=utf-8", "ok\n"};
    }
    if (path == "/metrics") return metrics_page(context);
    if (path == "/status") return status_page(context);
    if (path == "/") return html_page(context);
    return {404, "text/plain; charset=utf-8", "not found\n"};
}

HostCheck check_monitor_host(const GatewayConfig &config, std::string_view authority) {
    if (authority.empty()) return HostCheck::served;
    std::string_view host = authority, port;
    bool bracketed = false;
    if (host.front() == '[') {
        const auto end = host.find(']');
        if (end == std::string_view::npos) return HostCheck::bad;
        port = host.substr(end + 1);
        host = host.substr(1, end - 1);
        bracketed = true;
        if (!port.empty() && port.front() != ':') return HostCheck::bad;
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);  // the ':'; an empty port is allowed
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (!port.empty() && std::stoul(std::string(port)) > 65535))
            return HostCheck::bad;
    }
    const std::string text(host);
    in6_addr address6{};
    if (bracketed)  // only a plain IPv6 address (no zone) is served
        return inet_pton(AF_INET6, text.c_str(), &address6) == 1 ? HostCheck::served : HostCheck::not_served;
    in_addr address4{};
    if (inet_pton(AF_INET, text.c_str(), &address4) == 1) return HostCheck::served;
    const auto name = parse_host_name(host);
    if (!name) return HostCheck::bad;
    if (*name == "localhost" || std::find(config.monitor_hosts.begin(), config.monitor_hosts.end(), *name) !=
                                    config.monitor_hosts.end())
        return HostCheck::served;
    return HostCheck::not_served;
}

}  // namespace nym::gw
