/*
 * Gathers the gateway's state at one moment into a Snapshot. take_snapshot() reads the registry,
 * the sessions and the call counters in turn and merges what they say of a program into one row,
 * keyed by its name. call_figures() turns the counted calls of a program, or of all together, into
 * totals, rates and p99 times for each slot of the last hour. The rows are moved into the result
 * only after all three sources have been read.
 */
#include "monitor_snapshot.h"

#include <algorithm>

#include "program_caller.h"
#include "registered_server.h"
#include "session.h"
#include "tls_facts.h"

namespace nym::gw {
namespace {

using Steady = std::chrono::steady_clock;

double seconds_between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The slots are taken as oldest first, with the last one holding now. Both lists get one entry per
// slot, so an index means the same slot in each.
CallFigures call_figures(const ProgramCalls &calls, Steady::time_point started, Steady::time_point now) {
    CallFigures figures;
    figures.last_minute = calls.minute.total(now);
    const auto slots = calls.hour.slots(now);
    const auto width = calls.hour.width();
    // The slot of now began at a multiple of its width.
    const auto current_start = Steady::time_point(now.time_since_epoch() / width * width);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto &slot = slots[i];
        figures.last_hour.add(slot);
        // With 4 slots of 10 s and now at 125 s, current_start is 120 s and slot 0 begins at 120 -
        // 3 * 10 = 90 s.
        const auto slot_start = current_start - static_cast<long>(slots.size() - 1 - i) * width;
        // Only the part of a slot in which the gateway ran counts. In that example, with a start
        // at 105 s, the slot from 100 to 110 s is divided by 5 s, and so is the current one, from
        // 120 to 125 s.
        const auto from = std::max(slot_start, started);
        const auto to = std::min(slot_start + width, now);
        // The slot ended before the gateway started: an entry without a rate, which is not the
        // same as a rate of 0.
        if (to <= from) {
            figures.calls_per_second.emplace_back();
        } else {
            // A slot just begun counts as a second at least, so that its
            // first call is not a rate of thousands.
            figures.calls_per_second.push_back(static_cast<double>(slot.calls()) /
                                               std::max(seconds_between(from, to), 1.0));
        }
        figures.p99_seconds.push_back(slot.quantile(0.99));
    }
    return figures;
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    // gmtime_r fills our own buffer, where gmtime would share a static one.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Snapshot take_snapshot(const GatewayContext &context) {
    // One reading serves the uptime and all call figures, so that they agree. The wall clock is
    // read separately, as steady time has no calendar date.
    const auto now = Steady::now();
    const auto &counters = context.counters;
    Snapshot snapshot;
    snapshot.taken = std::chrono::system_clock::now();
    snapshot.uptime_seconds = seconds_between(counters.started, now);
    snapshot.listening = counters.listening;
    snapshot.monitoring = counters.monitoring;
    // "off", "required with client certificates", ...
    snapshot.tls_mode = tls_mode_text(context.config).substr(std::string_view("tls ").size());
    if (context.tls) snapshot.certificate_not_after = certificate_not_after(context.tls->native_handle());
    snapshot.last_reload = counters.last_reload;
    snapshot.stopping = context.stopping;
    snapshot.connections = context.links.size();

    std::map<std::string, ProgramRow> programs;
    // Finds or creates the row of a program. The references stay valid while later rows are added,
    // because a std::map does not move its entries.
    const auto row = [&](const std::string &program) -> ProgramRow & {
        auto &entry = programs[program];
        entry.program = program;
        return entry;
    };
    for (const auto &program : context.registry.programs()) {
        auto &entry = row(program);
        const auto counts = context.registry.counts(program);
        entry.idle = counts.idle;
        entry.busy = counts.busy;
        for (const auto &server : context.registry.idle(program))
            entry.servers.push_back({server->link().peer(), server->identity().text(), false, server->since(),
                                     server->link().is_tls()});
        for (const auto &caller : context.registry.waiters(program)) {
            ++entry.waiting;
            snapshot.waiting.push_back({program, caller->link().peer(), caller->identity().text(),
                                        caller->since(), caller->link().is_tls()});
        }
    }
    // A program that has a session but is not among the registry's programs still gets its row
    // here.
    for (const Session *session : context.sessions) {
        auto &entry = row(session->program());
        entry.servers.push_back({session->peer(Session::server_side),
                                 session->identity(Session::server_side).text(), true, session->since(),
                                 session->over_tls(Session::server_side)});
        snapshot.sessions.push_back(
            {session->program(), session->peer(Session::caller_side),
             session->identity(Session::caller_side).text(), session->peer(Session::server_side),
             session->identity(Session::server_side).text(), session->since(),
             std::chrono::duration<double>(session->age()).count(),
             session->bytes_relayed(Session::caller_side), session->bytes_relayed(Session::server_side),
             session->over_tls(Session::caller_side), session->over_tls(Session::server_side)});
    }
    for (const auto &[program, calls] : counters.calls.programs())
        row(program).calls = call_figures(calls, counters.started, now);
    // Leaves the entries in the map moved from, so row() must not be used after this. The map's
    // order puts the programs in order of name.
    for (auto &[program, entry] : programs) snapshot.programs.push_back(std::move(entry));
    snapshot.all = call_figures(counters.calls.all(), counters.started, now);
    std::sort(snapshot.sessions.begin(), snapshot.sessions.end(),
              [](const SessionRow &a, const SessionRow &b) { return a.since < b.since; });
    return snapshot;
}

}  // namespace nym::gw
