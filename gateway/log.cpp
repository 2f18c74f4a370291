/*
 * Writes log lines to standard error and limits those that peers cause. A peer line is counted in
 * a window found by its kind and address; it is either written through log_line or kept as the
 * latest dropped one. A window's note comes out when a later line finds it over, or when a flush
 * removes it. One mutex guards the windows, while the level and the format are atomics that
 * log_line reads without it.
 */
#include "log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "strict_number.h"

namespace nym::gw {
namespace {

using LogClock = std::chrono::steady_clock;

std::atomic<LogLevel> current_level{LogLevel::info};
std::atomic<bool> journal_format{false};

// The journal's priority of a level (syslog's numbers).
char journal_priority(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return '3';
        case LogLevel::warn:
            return '4';
        case LogLevel::info:
            break;
    }
    return '6';
}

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

// Built on first use, which the language makes safe when several threads get here at once.
PeerLogState &peer_log() {
    static PeerLogState state;
    return state;
}

bool window_over(const PeerWindow &window, LogClock::time_point now) {
    // The steady clock keeps a change of the system time from stretching or cutting a window.
    return now - window.start >= std::chrono::milliseconds(kPeerLogWindowMs);
}

// The note for what a window did not log, if anything.
void log_dropped(const PeerWindow &window) {
    if (window.dropped == 0) return;
    if (window.dropped == 1) return log_line(LogLevel::warn, window.last);
    // The line shown is itself one of the dropped. With 25 lines in a window, 20 are written and 5
    // dropped, so the note is the last line and "4 more".
    log_line(LogLevel::warn,
             window.last + " (" + std::to_string(window.dropped - 1) + " more like this dropped)");
}

// The caller holds the state's mutex. Windows still running keep their counts unless all is set.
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

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return "error";
        case LogLevel::warn:
            return "warn";
        case LogLevel::info:
            break;
    }
    return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
    // Matches the exact lower-case names only; any other text gives no level.
    for (const LogLevel level : {LogLevel::error, LogLevel::warn, LogLevel::info})
        if (text == log_level_name(level)) return level;
    return std::nullopt;
}

void set_log_level(LogLevel level) {
    current_level = level;
}

void set_journal_format(bool journal) {
    journal_format = journal;
}

bool stderr_is_journal(const char *journal_stream) {
    if (!journal_stream) return false;
    const std::string_view value(journal_stream);
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    const auto device = parse_number(value.substr(0, colon), 0, UINT64_MAX);
    const auto inode = parse_number(value.substr(colon + 1), 0, UINT64_MAX);
    struct stat status {};
    // Descriptor 2 is standard error. The numbers are tested first, so the comparison below never
    // reads an empty one.
    if (!device || !inode || fstat(2, &status) != 0) return false;
    return static_cast<std::uint64_t>(status.st_dev) == *device &&
           static_cast<std::uint64_t>(status.st_ino) == *inode;
}

void log_line(std::string_view message) {
    log_line(LogLevel::info, message);
}

void log_line(LogLevel level, std::string_view message) {
    // Levels rise from error to info: with warn set, info is greater and is dropped, while error
    // passes.
    if (level > current_level.load()) return;
    std::string line;
    if (journal_format.load()) {
        line = {'<', journal_priority(level), '>'};
    } else {
        char stamp[32] = {};
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        // The variant that fills the caller's own buffer, as threads may log at the same time.
        gmtime_r(&now, &utc);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        line = std::string(stamp) + " nymgw: " + std::string(log_level_name(level)) + ": ";
    }
    line.append(message);
    line.push_back('\n');
    // One write per line, so that lines never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The mutex is held throughout, also while writing; log_line does not take it, so calling it from
// here cannot deadlock.
void log_peer_line(std::string_view address, std::string_view kind, std::string_view message) {
    auto &state = peer_log();
    const std::lock_guard lock(state.mutex);
    const auto now = LogClock::now();
    std::string key = std::string(kind) + " " + std::string(address);
    auto found = state.windows.find(key);
    // Only a new key meeting a full table pays for a sweep of all windows; a key already followed
    // goes on as before.
    if (found == state.windows.end() && state.windows.size() >= kPeerLogKeys) {
        flush_over(state, now);
        // Still full: every further address shares one window.
        if (state.windows.size() >= kPeerLogKeys) key = std::string(kind) + " (other addresses)";
        // Searched again because the key may now be the shared one, which may have a window
        // already. If not, it is added beyond the limit, one such entry per kind.
        found = state.windows.find(key);
    }
    if (found == state.windows.end()) found = state.windows.emplace(key, PeerWindow{now, 0, 0, {}}).first;
    auto &window = found->second;
    if (window_over(window, now)) {
        // The old window's note goes out before the line that opens the new one, which keeps the
        // log in order.
        log_dropped(window);
        window = PeerWindow{now, 0, 0, {}};
    }
    if (window.lines < kPeerLogLines) {
        ++window.lines;
        return log_line(LogLevel::warn, message);
    }
    ++window.dropped;
    // Only the latest text is kept, so a flood costs one message of memory per window, however
    // many lines are dropped.
    window.last = std::string(message);
}

void flush_peer_log(bool all) {
    auto &state = peer_log();
    const std::lock_guard lock(state.mutex);
    // Also forgets windows that dropped nothing, which frees their places for new addresses.
    flush_over(state, LogClock::now(), all);
}

}  // namespace nym::gw
