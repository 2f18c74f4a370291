// What /metrics tells of the gateway's process, under the names that
// Prometheus's client libraries use for every process (process_*): read
// from /proc and the resource limits when asked for.
#pragma once

#include <cstdint>
#include <optional>

namespace nym::gw {

struct ProcessFigures {
    std::optional<std::uint64_t> open_fds;        // entries of /proc/self/fd
    std::optional<std::uint64_t> max_fds;         // RLIMIT_NOFILE (soft); none when unlimited
    std::optional<std::uint64_t> resident_bytes;  // from /proc/self/statm
    std::optional<double> start_time;             // seconds since the epoch, from /proc
};

ProcessFigures read_process_figures();

}  // namespace nym::gw
