// What the status pages show, taken from the gateway's state in one go
// (the registry, the sessions, the counters) before anything is rendered:
// /status renders it as JSON, / as HTML.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_stats.h"
#include "context.h"
#include "gateway_counters.h"

namespace nym::gw {

struct ServerRow {
    std::string address;
    std::string identity;  // PeerIdentity::text(), empty when none
    bool busy = false;
    std::chrono::system_clock::time_point since;
    bool tls = false;
};
struct SessionRow {
    std::string program, caller, caller_identity, server, server_identity;
    std::chrono::system_clock::time_point since;
    double seconds = 0;  // how long it has lasted
    std::uint64_t to_server = 0, to_caller = 0;
    bool caller_tls = false, server_tls = false;
};
struct WaiterRow {
    std::string program, caller, identity;
    std::chrono::system_clock::time_point since;
    bool tls = false;
};

// What the last hour and minute say of the calls of a program (or all).
struct CallFigures {
    CallCounts last_minute;
    CallCounts last_hour;
    // One per minute of the last hour, the oldest first; nullopt before the
    // start (calls per second) and where no call was answered (p99).
    std::vector<std::optional<double>> calls_per_second;
    std::vector<std::optional<double>> p99_seconds;
};

struct ProgramRow {
    std::string program;
    std::size_t idle = 0, busy = 0, waiting = 0;
    std::vector<ServerRow> servers;
    // Only for a program with figures of its own (CallStats).
    std::optional<CallFigures> calls;
};

struct Snapshot {
    std::chrono::system_clock::time_point taken;
    double uptime_seconds = 0;
    std::string listening, monitoring, tls_mode;
    std::optional<std::int64_t> certificate_not_after;
    std::optional<ReloadResult> last_reload;
    bool stopping = false;
    std::size_t connections = 0;
    // Every program ID with a server, a waiting caller, a session or
    // figures of its own, in order of the IDs.
    std::vector<ProgramRow> programs;
    CallFigures all;
    std::vector<SessionRow> sessions;
    std::vector<WaiterRow> waiting;
};

Snapshot take_snapshot(const GatewayContext &context);

// "2026-12-15T20:30:00Z"
std::string utc_text(std::chrono::system_clock::time_point when);

}  // namespace nym::gw
