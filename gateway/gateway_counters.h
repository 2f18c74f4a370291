// What the gateway counts for its monitoring port: plain integers bumped on
// the event loop's thread where the events happen (once per batch of frames,
// never per byte), read when /metrics or the status page is asked for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_stats.h"
#include "tls_facts.h"

namespace nym::gw {

// Faults of a refused reload that the status page shows; the log has all.
inline constexpr std::size_t kMaxReloadFaultsShown = 10;

// How the last reload (SIGHUP) went.
struct ReloadResult {
    std::chrono::system_clock::time_point when;
    bool applied = false;
    // The faults of a refused one, the first kMaxReloadFaultsShown.
    std::vector<std::string> faults;
};

struct GatewayCounters {
    // Index 0: from callers to servers; 1: from servers to callers.
    std::array<std::uint64_t, 2> frames_relayed{};
    std::array<std::uint64_t, 2> bytes_relayed{};
    std::uint64_t sessions_started = 0;
    // CALL frames passed from a caller to its server.
    std::uint64_t calls_relayed = 0;
    std::uint64_t logons_accepted = 0;
    std::uint64_t logons_refused = 0;
    // REFUSED and ERROR frames built, by their key: only the protocol's few
    // keys, so the table stays small.
    std::map<std::string, std::uint64_t, std::less<>> refusals;
    // Failed TLS handshakes, by TlsFailure.
    std::array<std::uint64_t, kTlsFailureKinds> tls_failed{};
    std::uint64_t reloads_applied = 0;
    std::uint64_t reloads_refused = 0;
    std::optional<ReloadResult> last_reload;
    // The calls of each program ID.
    CallStats calls;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
    // Where the gateway and its monitoring port listen ("ADDR:PORT", the
    // port the system gave for port 0), once they do.
    std::string listening;
    std::string monitoring;

    void count_tls_failure(TlsFailure failure) { ++tls_failed[static_cast<std::size_t>(failure)]; }
    void count_refusal(std::string_view key) {
        const auto found = refusals.find(key);
        if (found != refusals.end())
            ++found->second;
        else if (refusals.size() < kMaxRefusalKeys)
            refusals.emplace(std::string(key), 1);
    }

    // A bound on the keys counted, should a new one ever be sent unchecked.
    static constexpr std::size_t kMaxRefusalKeys = 64;
};

}  // namespace nym::gw
