/*
 * Answers the requests of the monitoring port: a health check, the metrics in the Prometheus text
 * format, the status as JSON and the same as an HTML page. The metrics read the gateway's context
 * directly, while both status pages go through a snapshot. Each page is built as a whole string
 * and returned with its status code and content type. No lock is taken here, so the context must
 * not be changed by another thread while a page is built. A separate check decides whether the
 * host that a request names is one the port serves.
 */
#include "monitor_pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "monitor_html.h"
#include "monitor_snapshot.h"
#include "nym_version.h"
#include "process_figures.h"
#include "text_escape.h"
#include "tls_facts.h"

namespace nym::gw {
namespace {

// The shortest text that reads back as the same double, as the text
// format wants a float; "+Inf" and "NaN" never arise here.
std::string float_text(double value) {
    char text[32];
    // to_chars does not depend on the locale and writes no terminating zero, so the string is made
    // from the range it filled. The shortest form of a double has at most 24 characters and fits.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc()) return "0";
    return std::string(text, end);
}

// The format wants the samples of a metric together after its head, so this is called once for a
// name, right before its samples. The help text is not escaped and must hold no backslash or line
// break.
void metric_head(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The name may already carry its labels in braces. A plain int would be ambiguous between the two
// overloads, which is why callers spell out std::uint64_t where the type is not already settled.
void metric(std::string &out, const std::string &name, std::uint64_t value) {
    out += name + " " + std::to_string(value) + "\n";
}

// For values that may have a fraction, such as sums of seconds and timestamps.
void metric(std::string &out, const std::string &name, double value) {
    out += name + " " + float_text(value) + "\n";
}

// Comes without braces, so that a caller can put further labels next to it.
std::string program_label(const std::string &program) {
    return "program=\"" + label_escape(program) + "\"";
}

// Per program ID with figures of its own: its calls by how they ended,
// their times as a histogram, and its refusals by key.
void program_metrics(std::string &out, const CallStats &calls) {
    metric_head(out, "nym_gateway_program_calls_total", "counter",
                "Calls by program ID and how they ended (ok, error: another outcome, unanswered: the "
                "session ended first).");
    // The programs are gone through once for each metric, not once for all three, because the
    // samples of different metrics must not be mixed.
    for (const auto &[program, figures] : calls.programs()) {
        const auto &counts = figures.since_start;
        // Left open after the quote: each line below adds its result and closes the label and the
        // brace.
        const std::string label = "{" + program_label(program) + ",result=\"";
        metric(out, "nym_gateway_program_calls_total" + label + "ok\"}", counts.ok);
        metric(out, "nym_gateway_program_calls_total" + label + "error\"}", counts.error);
        metric(out, "nym_gateway_program_calls_total" + label + "unanswered\"}", counts.unanswered);
    }
    metric_head(out, "nym_gateway_call_duration_seconds", "histogram",
                "Times of answered calls, from the CALL to the REPLY_END, by program ID.");
    for (const auto &[program, figures] : calls.programs()) {
        const auto &counts = figures.since_start;
        const std::string label = program_label(program);
        // The buckets hold the calls of one range each, but the format wants each bucket to
        // include all the shorter ones: counts of 2, 3 and 1 are written as 2, 5 and 6. The sum
        // starts again for each program.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kCallSecondsBounds.size(); ++i) {
            cumulative += counts.buckets[i];
            metric(out,
                   "nym_gateway_call_duration_seconds_bucket{" + label + ",le=\"" +
                       float_text(kCallSecondsBounds[i]) + "\"}",
                   cumulative);
        }
        // The format requires the +Inf bucket to equal the count, so both are taken from
        // answered().
        metric(out, "nym_gateway_call_duration_seconds_bucket{" + label + ",le=\"+Inf\"}", counts.answered());
        metric(out, "nym_gateway_call_duration_seconds_sum{" + label + "}", counts.seconds);
        metric(out, "nym_gateway_call_duration_seconds_count{" + label + "}", counts.answered());
    }
    metric_head(out, "nym_gateway_program_refusals_total", "counter",
                "REFUSED frames for a REGISTER or OPEN, by program ID and key.");
    for (const auto &[program, figures] : calls.programs())
        for (const auto &[key, count] : figures.refusals)
            metric(out,
                   "nym_gateway_program_refusals_total{" + program_label(program) + ",key=\"" +
                       label_escape(key) + "\"}",
                   count);
}

void process_metrics(std::string &out) {
    // A figure that could not be read is left out together with its head, since a 0 would look
    // like a real measurement.
    const auto process = read_process_figures();
    if (process.open_fds) {
        metric_head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        metric(out, "process_open_fds", *process.open_fds);
    }
    if (process.max_fds) {
        metric_head(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        metric(out, "process_max_fds", *process.max_fds);
    }
    if (process.resident_bytes) {
        metric_head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        metric(out, "process_resident_memory_bytes", *process.resident_bytes);
    }
    if (process.start_time) {
        metric_head(out, "process_start_time_seconds", "gauge",
                    "Start time of the process since unix epoch in seconds.");
        metric(out, "process_start_time_seconds", *process.start_time);
    }
}

MonitorPage metrics_page(const GatewayContext &context) {
    const auto &counters = context.counters;
    std::string out;
    metric_head(out, "nym_gateway_build_info", "gauge", "The gateway's version.");
    // The value is always 1; what matters is the version in the label.
    metric(out, "nym_gateway_build_info{version=\"" + label_escape(NYM_VERSION) + "\"}", std::uint64_t{1});
    metric_head(out, "nym_gateway_uptime_seconds", "gauge", "Seconds since the gateway started.");
    // The steady clock keeps the uptime right when the system time is set. Fractions are cut off,
    // so 59.9 seconds are written as 59.
    metric(out, "nym_gateway_uptime_seconds",
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - counters.started)
                                          .count()));
    metric_head(out, "nym_gateway_stopping", "gauge", "1 while the gateway drains before it stops.");
    metric(out, "nym_gateway_stopping", std::uint64_t{context.stopping ? 1u : 0u});
    metric_head(out, "nym_gateway_connections_open", "gauge", "Open connections of callers and servers.");
    metric(out, "nym_gateway_connections_open", std::uint64_t{context.links.size()});
    metric_head(out, "nym_gateway_registrations", "gauge", "Registered servers by program ID and state.");
    // Added up in the loop over the programs and written only further down, because the samples of
    // the registrations must not be interrupted by another metric.
    std::size_t waiting = 0;
    for (const auto &program : context.registry.programs()) {
        const auto counts = context.registry.counts(program);
        waiting += context.registry.waiters(program).size();
        const std::string label = "{" + program_label(program) + ",state=\"";
        metric(out, "nym_gateway_registrations" + label + "idle\"}", std::uint64_t{counts.idle});
        metric(out, "nym_gateway_registrations" + label + "busy\"}", std::uint64_t{counts.busy});
    }
    metric_head(out, "nym_gateway_sessions", "gauge", "Running sessions.");
    metric(out, "nym_gateway_sessions", std::uint64_t{context.sessions.size()});
    metric_head(out, "nym_gateway_callers_waiting", "gauge", "Callers waiting for a server.");
    metric(out, "nym_gateway_callers_waiting", std::uint64_t{waiting});
    metric_head(out, "nym_gateway_sessions_started_total", "counter", "Sessions begun.");
    metric(out, "nym_gateway_sessions_started_total", counters.sessions_started);
    metric_head(out, "nym_gateway_calls_relayed_total", "counter", "Calls passed from callers to servers.");
    metric(out, "nym_gateway_calls_relayed_total", counters.calls_relayed);
    metric_head(out, "nym_gateway_frames_relayed_total", "counter", "Frames relayed, by direction.");
    // Index 0 is the direction to the server and index 1 the one to the caller, for the frames and
    // for the bytes.
    metric(out, "nym_gateway_frames_relayed_total{direction=\"to_server\"}", counters.frames_relayed[0]);
    metric(out, "nym_gateway_frames_relayed_total{direction=\"to_caller\"}", counters.frames_relayed[1]);
    metric_head(out, "nym_gateway_bytes_relayed_total", "counter", "Bytes of frames relayed, by direction.");
    metric(out, "nym_gateway_bytes_relayed_total{direction=\"to_server\"}", counters.bytes_relayed[0]);
    metric(out, "nym_gateway_bytes_relayed_total{direction=\"to_caller\"}", counters.bytes_relayed[1]);
    metric_head(out, "nym_gateway_logons_total", "counter", "Logons by result.");
    metric(out, "nym_gateway_logons_total{result=\"accepted\"}", counters.logons_accepted);
    metric(out, "nym_gateway_logons_total{result=\"refused\"}", counters.logons_refused);
    metric_head(out, "nym_gateway_refusals_total", "counter", "REFUSED and ERROR frames sent, by key.");
    for (const auto &[key, count] : counters.refusals)
        metric(out, "nym_gateway_refusals_total{key=\"" + label_escape(key) + "\"}", count);
    metric_head(out, "nym_gateway_tls_handshakes_failed_total", "counter",
                "Failed TLS handshakes, by reason.");
    // The index is cast to the enum, so the values of TlsFailure must run from 0 without gaps.
    // Reasons that have not occurred are written too, with a count of 0.
    for (std::size_t i = 0; i < kTlsFailureKinds; ++i)
        metric(out,
               "nym_gateway_tls_handshakes_failed_total{reason=\"" +
                   std::string(tls_failure_label(static_cast<TlsFailure>(i))) + "\"}",
               counters.tls_failed[i]);
    // Both conditions matter: there may be no TLS context, and a context may yield no end date. In
    // either case the metric is missing.
    if (context.tls)
        if (const auto not_after = certificate_not_after(context.tls->native_handle())) {
            metric_head(out, "nym_gateway_tls_certificate_expiry_timestamp_seconds", "gauge",
                        "When the gateway's certificate stops being valid, in seconds since the epoch.");
            metric(out, "nym_gateway_tls_certificate_expiry_timestamp_seconds",
                   static_cast<double>(*not_after));
        }
    metric_head(out, "nym_gateway_reloads_total", "counter", "Reloads of the settings (SIGHUP), by result.");
    metric(out, "nym_gateway_reloads_total{result=\"applied\"}", counters.reloads_applied);
    metric(out, "nym_gateway_reloads_total{result=\"refused\"}", counters.reloads_refused);
    // Before the first reload neither metric exists; a success of 0 would wrongly report a refused
    // one.
    if (counters.last_reload) {
        metric_head(out, "nym_gateway_last_reload_timestamp_seconds", "gauge",
                    "When the last reload of the settings was, in seconds since the epoch.");
        // Converted to seconds as a double, which keeps the fraction of a second.
        metric(out, "nym_gateway_last_reload_timestamp_seconds",
               std::chrono::duration<double>(counters.last_reload->when.time_since_epoch()).count());
        metric_head(out, "nym_gateway_last_reload_success", "gauge",
                    "1 when the last reload of the settings was applied, 0 when it was refused.");
        metric(out, "nym_gateway_last_reload_success",
               std::uint64_t{counters.last_reload->applied ? 1u : 0u});
    }
    program_metrics(out, counters.calls);
    process_metrics(out);
    // The version in the content type is that of the text format, not of the gateway.
    return {200, "text/plain; version=0.0.4; charset=utf-8", std::move(out)};
}

// Texts that are not fixed in this code go through here on their way into the JSON, as quotes or
// control characters would otherwise break it.
std::string quoted(std::string_view text) {
    return "\"" + json_escape(text) + "\"";
}

const char *json_bool(bool value) {
    return value ? "true" : "false";
}

// JSON has no infinity or NaN, so these become null. The test also keeps them away from
// float_text.
std::string json_number(double value) {
    return std::isfinite(value) ? float_text(value) : std::string("null");
}

// A missing value and one that is not finite look the same to the reader: null.
std::string json_optional(const std::optional<double> &value) {
    return value ? json_number(*value) : std::string("null");
}

// The fields of what the last minute and hour say of calls.
std::string call_fields(const CallFigures &calls) {
    const auto &minute = calls.last_minute;
    const auto &hour = calls.last_hour;
    // Has neither braces nor a leading comma, so that it fits both at the end of a program's
    // object and as the whole content of "calls". The quantiles are those of the last hour.
    return "\"calls_last_minute\":" + std::to_string(minute.calls()) +
           ",\"failures_last_minute\":" + std::to_string(minute.failures()) +
           ",\"calls_last_hour\":" + std::to_string(hour.calls()) +
           ",\"failures_last_hour\":" + std::to_string(hour.failures()) +
           ",\"p50_seconds\":" + json_optional(hour.quantile(0.5)) +
           ",\"p99_seconds\":" + json_optional(hour.quantile(0.99));
}

// Writes the JSON by hand in one pass over the snapshot, so the brackets opened in one piece are
// closed in a later one. A field that is added has to bring its own comma.
MonitorPage status_page(const GatewayContext &context) {
    const auto snapshot = take_snapshot(context);
    std::string out = "{\"version\":" + quoted(NYM_VERSION) +
                      ",\"stopping\":" + (snapshot.stopping ? "true" : "false") + ",\"programs\":[";
    bool first = true;
    for (const auto &program : snapshot.programs) {
        // The comma goes in front of every element but the first, so none is left over at the end.
        // The std::string is needed because two character pointers cannot be added.
        out += std::string(first ? "" : ",") + "{\"program\":" + quoted(program.program) + ",\"servers\":[";
        first = false;
        // Declared inside the loop, so that the list of servers starts afresh for each program.
        bool first_server = true;
        for (const auto &server : program.servers) {
            out += std::string(first_server ? "" : ",") + "{\"address\":" + quoted(server.address) +
                   ",\"state\":" + (server.busy ? "\"busy\"" : "\"idle\"") +
                   ",\"tls\":" + json_bool(server.tls) + ",\"since\":" + quoted(utc_text(server.since)) +
                   ",\"identity\":" + quoted(server.identity) + "}";
            first_server = false;
        }
        out += "],\"idle\":" + std::to_string(program.idle) + ",\"busy\":" + std::to_string(program.busy) +
               ",\"waiting\":" + std::to_string(program.waiting);
        // A program without figures of its own lacks these fields altogether, so readers must not
        // expect them in each object.
        if (program.calls) out += "," + call_fields(*program.calls);
        out += "}";
    }
    out += "],\"sessions\":[";
    // Set again before each list: after a program was written it is false, and the sessions would
    // begin with a comma.
    first = true;
    for (const auto &session : snapshot.sessions) {
        out += std::string(first ? "" : ",") + "{\"program\":" + quoted(session.program) +
               ",\"caller\":" + quoted(session.caller) + ",\"server\":" + quoted(session.server) +
               ",\"since\":" + quoted(utc_text(session.since)) +
               ",\"bytes_to_server\":" + std::to_string(session.to_server) +
               ",\"bytes_to_caller\":" + std::to_string(session.to_caller) +
               ",\"caller_identity\":" + quoted(session.caller_identity) +
               ",\"server_identity\":" + quoted(session.server_identity) +
               ",\"duration_seconds\":" + json_number(session.seconds) +
               ",\"caller_tls\":" + json_bool(session.caller_tls) +
               ",\"server_tls\":" + json_bool(session.server_tls) + "}";
        first = false;
    }
    out += "],\"waiting\":[";
    first = true;
    for (const auto &waiter : snapshot.waiting) {
        out += std::string(first ? "" : ",") + "{\"program\":" + quoted(waiter.program) +
               ",\"caller\":" + quoted(waiter.caller) + ",\"since\":" + quoted(utc_text(waiter.since)) +
               ",\"identity\":" + quoted(waiter.identity) + ",\"tls\":" + json_bool(waiter.tls) + "}";
        first = false;
    }
    // Closes the list of waiting callers, then adds the fields of the gateway itself.
    out += "],\"uptime_seconds\":" + json_number(snapshot.uptime_seconds) +
           ",\"listen\":" + quoted(snapshot.listening) + ",\"monitor\":" + quoted(snapshot.monitoring) +
           ",\"tls\":" + quoted(snapshot.tls_mode) + ",\"certificate_not_after\":" +
           (snapshot.certificate_not_after
                ? quoted(utc_text(std::chrono::system_clock::from_time_t(*snapshot.certificate_not_after)))
                : std::string("null")) +
           ",\"last_reload\":";
    // null until the first reload, afterwards an object. Its list of faults is always there and is
    // [] when there are none.
    if (const auto &reload = snapshot.last_reload) {
        out += "{\"time\":" + quoted(utc_text(reload->when)) +
               ",\"result\":" + (reload->applied ? "\"applied\"" : "\"refused\"") + ",\"faults\":[";
        for (std::size_t i = 0; i < reload->faults.size(); ++i)
            out += std::string(i ? "," : "") + quoted(reload->faults[i]);
        out += "]}";
    } else {
        out += "null";
    }
    // The first brace closes "calls", the second the whole document.
    out += ",\"calls\":{" + call_fields(snapshot.all) + "}}\n";
    return {200, "application/json", std::move(out)};
}

}  // namespace

// Paths are compared as they are: "/status/" or a path that still has its query gets the 404. The
// snapshot is taken anew for each request to a status page.
MonitorPage monitor_page(const GatewayContext &context, std::string_view path) {
    if (path == "/healthz") {
        // The 503 lets a health check that looks only at the status code see that the gateway is
        // stopping.
        if (context.stopping) return {503, "text/plain; charset=utf-8", "stopping\n"};
        return {200, "text/plain; charset=utf-8", "ok\n"};
    }
    if (path == "/metrics") return metrics_page(context);
    if (path == "/status") return status_page(context);
    if (path == "/")
        return {200, "text/html; charset=utf-8", status_html(take_snapshot(context), NYM_VERSION)};
    return {404, "text/plain; charset=utf-8", "not found\n"};
}

// Tells a malformed authority (bad) from a well-formed one that names another host (not_served).
// IP addresses are served whatever they are; names only when they are localhost or listed in
// monitor_hosts.
HostCheck check_monitor_host(const GatewayConfig &config, std::string_view authority) {
    if (authority.empty()) return HostCheck::served;
    // The port keeps its leading colon until it is checked, so that an empty view means that no
    // port part was given.
    std::string_view host = authority, port;
    bool bracketed = false;
    if (host.front() == '[') {
        const auto end = host.find(']');
        if (end == std::string_view::npos) return HostCheck::bad;
        port = host.substr(end + 1);
        // For "[::1]:80" the closing bracket is at 4, so the host is the 3 characters from
        // position 1, "::1", and the port is ":80".
        host = host.substr(1, end - 1);
        bracketed = true;
        // After the closing bracket only a port may follow, so "[::1]x" is bad.
        if (!port.empty() && port.front() != ':') return HostCheck::bad;
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon. An IPv6 address without brackets is therefore bad: "::1"
        // leaves ":1" as the port, which is not all digits.
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);  // the ':'; an empty port is allowed
        // The order matters: with at most five characters, all of them digits, std::stoul can
        // neither overflow nor throw, and the test for empty keeps it from an empty string. 65535
        // passes, 65536 is bad.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (!port.empty() && std::stoul(std::string(port)) > 65535))
            return HostCheck::bad;
    }
    // inet_pton needs a terminated string, which a view into the authority is not.
    const std::string text(host);
    in6_addr address6{};
    // Text in brackets is never tried as a name: what is not an IPv6 address ends here as
    // not_served.
    if (bracketed)  // only a plain IPv6 address (no zone) is served
        return inet_pton(AF_INET6, text.c_str(), &address6) == 1 ? HostCheck::served : HostCheck::not_served;
    in_addr address4{};
    // Tried before the name, so that an IPv4 address needs no entry in monitor_hosts.
    if (inet_pton(AF_INET, text.c_str(), &address4) == 1) return HostCheck::served;
    const auto name = parse_host_name(host);
    if (!name) return HostCheck::bad;
    // Compared exactly with what parse_host_name returned, so the entries of monitor_hosts must be
    // in that same form to match.
    if (*name == "localhost" || std::find(config.monitor_hosts.begin(), config.monitor_hosts.end(), *name) !=
                                    config.monitor_hosts.end())
        return HostCheck::served;
    return HostCheck::not_served;
}

}  // namespace nym::gw
