/*
 * Builds the status page by appending to one string, section after section, from a single
 * snapshot, so that its tables and charts show the same moment. The small helpers turn figures
 * into plain text, and the cell helpers escape that text and wrap it in table cells. Only finished
 * markup, such as the charts, is appended without passing through them. The header row of each
 * table and the row built in its loop have to keep the same columns in the same order.
 */
#include "monitor_html.h"

#include <cmath>
#include <cstdio>

#include "monitor_chart.h"
#include "text_escape.h"

namespace nym::gw {
namespace {

// How a connection comes.
const char *transport_text(bool tls) {
    return tls ? "TLS" : "plain TCP";
}

// Takes plain text, not markup: text escaped before would be escaped twice, and tags would show up
// as text.
std::string cell(std::string_view text) {
    return "<td>" + html_escape(text) + "</td>";
}

// A cell of a figure, right-aligned.
std::string number_cell(std::string_view text) {
    return "<td class=\"n\">" + html_escape(text) + "</td>";
}

// "3 d 4 h", "2 h 5 min", "4 min 12 s", "37 s"
std::string duration_text(double seconds) {
    // Fractions are cut off and a negative time counts as 0. Only the two largest units are shown:
    // 100000 seconds are 1 day and 13600 seconds, which gives "1 d 3 h" and drops the minutes.
    const auto whole = static_cast<long long>(std::max(seconds, 0.0));
    const long long days = whole / 86400, hours = whole / 3600 % 24, minutes = whole / 60 % 60,
                    rest = whole % 60;
    // The smaller unit is written even when it is zero: 3600 seconds give "1 h 0 min".
    if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h";
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(rest) + " s";
    return std::to_string(rest) + " s";
}

// A call time: "0.8 ms", "250 ms", "1.5 s".
std::string call_time_text(double seconds) {
    char text[32];
    // Infinity and NaN get the same dash that optional_time writes for a missing time.
    if (!std::isfinite(seconds)) return "-";
    // Under a second the figure is in milliseconds: 0.25 becomes "250 ms", while 1.5 stays "1.5
    // s".
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.3g ms", seconds * 1000);
    else
        std::snprintf(text, sizeof text, "%.3g s", seconds);
    return text;
}

// Also handed to the chart as its format function, so its signature has to match
// ChartSpec::format.
std::string rate_text(double per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g/s", per_second);
    return text;
}

std::string calls_text(std::uint64_t calls) {
    return std::to_string(calls) + (calls == 1 ? " call" : " calls");
}

// No value means that there is no quantile to show, which is not the same as a time of 0.
std::string optional_time(const std::optional<double> &seconds) {
    return seconds ? call_time_text(*seconds) : std::string("-");
}

// The two charts of a program (or of all): calls per second and p99 over
// the last hour.
std::string charts(const CallFigures &calls, const std::string &whose, int width, int height) {
    // The values are given by position and must follow the order of ChartSpec's members. The label
    // goes in unescaped, because svg_chart escapes it.
    ChartSpec rate{"calls per second of " + whose + ", last hour",
                   "calls/s",
                   "-60 min",
                   ChartKind::bars,
                   rate_text,
                   width,
                   height};
    ChartSpec p99{"p99 call time of " + whose + ", last hour",
                  "p99",
                  "-60 min",
                  ChartKind::line,
                  call_time_text,
                  width,
                  height};
    // Both results are finished SVG, to be put into the page as they are. The "-60 min" above is
    // fixed text: it is right only while the first slot of both lists is an hour old.
    return svg_chart(rate, calls.calls_per_second) + " " + svg_chart(p99, calls.p99_seconds);
}

std::string reload_text(const Snapshot &snapshot) {
    const auto &reload = snapshot.last_reload;
    if (!reload) return "none since the start";
    std::string text = utc_text(reload->when) + (reload->applied ? ": applied" : ": refused");
    // The first fault follows a colon and the others a semicolon, as in "TIME: refused: A; B".
    // Without faults the text ends after the result. It is still plain text, which the caller must
    // escape.
    for (std::size_t i = 0; i < reload->faults.size(); ++i) text += (i ? "; " : ": ") + reload->faults[i];
    return text;
}

// Escapes both name and value, so a value that needs markup or a class of its own cannot go
// through here.
void fact(std::string &out, std::string_view name, std::string_view value) {
    out += "<tr><th>" + html_escape(name) + "</th>" + cell(value) + "</tr>\n";
}

}  // namespace

std::string status_html(const Snapshot &snapshot, std::string_view version) {
    // The classes named in the style are those that the rows below use, and "chart" is the one
    // that svg_chart gives its SVG element; a rename has to be made in both places.
    std::string out =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"5\"><title>nymgw status</title>"
        "<style>body{font-family:sans-serif;margin:1em}table{border-collapse:collapse;margin-bottom:1em}"
        "td,th{border:1px solid #999;padding:2px 6px;text-align:left;vertical-align:top}"
        "td.n{text-align:right}th{background:#eee}.refused{color:#b00}"
        "svg.chart{display:inline-block;margin:2px}td.charts{white-space:nowrap}</style></head><body>\n"
        "<h1>nymgw " +
        html_escape(version) + "</h1>\n<table class=\"facts\">\n";
    fact(out, "state", snapshot.stopping ? "stopping" : "accepting");
    fact(out, "up", duration_text(snapshot.uptime_seconds));
    fact(out, "listen", snapshot.listening);
    fact(out, "monitor", snapshot.monitoring.empty() ? "off" : snapshot.monitoring);
    fact(out, "TLS", snapshot.tls_mode);
    // Without a known end date the row is left out rather than shown empty.
    if (snapshot.certificate_not_after)
        fact(out, "certificate valid until",
             utc_text(std::chrono::system_clock::from_time_t(*snapshot.certificate_not_after)));
    out += "<tr><th>last reload</th><td" +
           std::string(snapshot.last_reload && !snapshot.last_reload->applied ? " class=\"refused\"" : "") +
           ">" + html_escape(reload_text(snapshot)) + "</td></tr>\n";
    fact(out, "connections", std::to_string(snapshot.connections) + " open");
    fact(out, "sessions", std::to_string(snapshot.sessions.size()));
    fact(out, "time", utc_text(snapshot.taken));
    out += "</table>\n";

    const auto &all = snapshot.all;
    // The quantiles are those of the last hour; the last minute gives only its counts. The charts
    // are larger here, 480 by 100, than the 240 by 60 of each program's row.
    out += "<h2>Calls of all programs</h2>\n<p>" + calls_text(all.last_minute.calls()) + " (" +
           std::to_string(all.last_minute.failures()) + " failed) in the last minute, " +
           calls_text(all.last_hour.calls()) + " (" + std::to_string(all.last_hour.failures()) +
           " failed) in the last hour; p50 " + html_escape(optional_time(all.last_hour.quantile(0.5))) +
           ", p99 " + html_escape(optional_time(all.last_hour.quantile(0.99))) + "</p>\n<p>" +
           charts(all, "all programs", 480, 100) + "</p>\n";

    out +=
        "<h2>Programs</h2>\n<table><tr><th>program</th><th>idle</th><th>busy</th><th>waiting</th>"
        "<th>calls, last minute</th><th>failed</th><th>calls, last hour</th><th>failed</th>"
        "<th>p50</th><th>p99</th><th>last hour</th></tr>\n";
    for (const auto &program : snapshot.programs) {
        out += "<tr>" + cell(program.program) + number_cell(std::to_string(program.idle)) +
               number_cell(std::to_string(program.busy)) + number_cell(std::to_string(program.waiting));
        // The header has eleven columns: the four written above and the seven filled here. A new
        // figure needs a header cell, a cell in this branch and a higher colspan in the other one.
        if (const auto &calls = program.calls) {
            // The cell of the charts is written by hand, because cell would escape the SVG and
            // show it as text.
            out += number_cell(std::to_string(calls->last_minute.calls())) +
                   number_cell(std::to_string(calls->last_minute.failures())) +
                   number_cell(std::to_string(calls->last_hour.calls())) +
                   number_cell(std::to_string(calls->last_hour.failures())) +
                   number_cell(optional_time(calls->last_hour.quantile(0.5))) +
                   number_cell(optional_time(calls->last_hour.quantile(0.99))) + "<td class=\"charts\">" +
                   charts(*calls, "program " + program.program, 240, 60) + "</td>";
        } else {
            // Past kMaxTrackedPrograms IDs: counted only in all programs.
            out += "<td colspan=\"7\">no figures of its own</td>";
        }
        out += "</tr>\n";
    }
    out +=
        "</table>\n<h2>Servers</h2>\n<table><tr><th>program</th><th>server</th><th>identity</th>"
        "<th>state</th><th>over</th><th>since</th></tr>\n";
    // One row for each server, with the program ID repeated; a program without servers adds no row
    // here, though it has one in the table above.
    for (const auto &program : snapshot.programs)
        for (const auto &server : program.servers)
            out += "<tr>" + cell(program.program) + cell(server.address) + cell(server.identity) +
                   cell(server.busy ? "busy" : "idle") + cell(transport_text(server.tls)) +
                   cell(utc_text(server.since)) + "</tr>\n";
    out +=
        "</table>\n<h2>Sessions</h2>\n<table><tr><th>program</th><th>caller</th><th>caller's identity</th>"
        "<th>server</th><th>server's identity</th><th>caller over</th><th>server "
        "over</th><th>since</th><th>lasted</th><th>bytes to server</th>"
        "<th>bytes to caller</th></tr>\n";
    // The times and byte counts are right-aligned figures; the rest is text. The order of the
    // eleven cells is that of the header above.
    for (const auto &session : snapshot.sessions)
        out += "<tr>" + cell(session.program) + cell(session.caller) + cell(session.caller_identity) +
               cell(session.server) + cell(session.server_identity) +
               cell(transport_text(session.caller_tls)) + cell(transport_text(session.server_tls)) +
               cell(utc_text(session.since)) + number_cell(duration_text(session.seconds)) +
               number_cell(std::to_string(session.to_server)) +
               number_cell(std::to_string(session.to_caller)) + "</tr>\n";
    out +=
        "</table>\n<h2>Waiting callers</h2>\n<table><tr><th>program</th><th>caller</th><th>identity</th>"
        "<th>over</th><th>since</th></tr>\n";
    // These rows come from the snapshot's own list of waiting callers, not from the count that the
    // programs table shows.
    for (const auto &waiter : snapshot.waiting)
        out += "<tr>" + cell(waiter.program) + cell(waiter.caller) + cell(waiter.identity) +
               cell(transport_text(waiter.tls)) + cell(utc_text(waiter.since)) + "</tr>\n";
    out += "</table>\n</body></html>\n";
    return out;
}

}  // namespace nym::gw
