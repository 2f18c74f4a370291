// What the gateway counts for its monitoring port: plain integers bumped on
// the event loop's thread where the events happen (once per batch of frames,
// never per byte), read when /metrics is asked for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace nym::gw {

struct GatewayCounters {
    // Index 0: from callers to servers; 1: from servers to callers.
    std::array<std::uint64_t, 2> frames_relayed{};
    std::array<std::uint64_t, 2> bytes_relayed{};
    std::uint64_t sessions_started = 0;
    // CALL frames passed from a caller to its server.
    std::uint64_t calls_relayed = 0;
    std::uint64_t logons_accepted = 0;
    std::uint64_t logons_refused = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

}  // namespace nym::gw
