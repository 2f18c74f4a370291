#include "log.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace nym::gw {
namespace {

using LogClock = std::chrono::steady_clock;

// One address and kind of event within its current window.
struct PeerWindow {
    LogClock::time_point start;
    std::size_t lines = 0;    // logged in this window
    std::size_t dropped = 0;  // not logged in this window
    std::string last;         // the last line not logged
};

struct PeerLogState {
    std::mutex mutex;
    std::map<std::string, PeerWindow, std::less<>> windows;
};

PeerLogState &peer_log() {
    static PeerLogState state;
    return state;
}

bool window_over(const PeerWindow &window, LogClock::time_point now) {
    return now - window.start >= std::chrono::milliseconds(kPeerLogWindowMs);
}

// The note for what a window did not log, if anything.
void log_dropped(const PeerWindow &window) {
    if (window.dropped == 0) return;
    if (window.dropped == 1) return log_line(window.last);
    log_line(window.last + " (" + std::to_string(window.dropped - 1) + " more like this dropped)");
}

void flush_over(PeerLogState &state, LogClock::time_point now, bool all = false) {
    for (auto it = state.windows.begin(); it != state.windows.end();) {
        if (!all && !window_over(it->second, now)) {
            ++it;
            continue;
        }
        log_dropped(it->second);
        it = state.windows.erase(it);
    }
}

}  // namespace

void log_line(std::string_view message) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " nymgw: ";
    line.append(message);
    line.push_back('\n');
    // One write per line, so that lines never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void log_peer_line(std::string_view address, std::string_view kind, std::string_view message) {
    auto &state = peer_log();
    const std::lock_guard lock(state.mutex);
    const auto now = LogClock::now();
    std::string key = std::string(kind) + " " + std::string(address);
    auto found = state.windows.find(key);
    if (found == state.windows.end() && state.windows.size() >= kPeerLogKeys) {
        flush_over(state, now);
        // Still full: every further address shares one window.
        if (state.windows.size() >= kPeerLogKeys) key = std::string(kind) + " (other addresses)";
        found = state.windows.find(key);
    }
    if (found == state.windows.end()) found = state.windows.emplace(key, PeerWindow{now, 0, 0, {}}).first;
    auto &window = found->second;
    if (window_over(window, now)) {
        log_dropped(window);
        window = PeerWindow{now, 0, 0, {}};
    }
    if (window.lines < kPeerLogLines) {
        ++window.lines;
        return log_line(message);
    }
    ++window.dropped;
    window.last = std::string(message);
}

void flush_peer_log(bool all) {
    auto &state = peer_log();
    const std::lock_guard lock(state.mutex);
    flush_over(state, LogClock::now(), all);
}

}  // namespace nym::gw
