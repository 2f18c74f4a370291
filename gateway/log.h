// The gateway's log: one line per event on standard error, with the time
// in UTC and the line's level: "TIME nymgw: LEVEL: EVENT". When standard
// error is the systemd journal's stream, a line is "<N>EVENT" instead: the
// journal's priority prefix (sd-daemon.h: <3> error, <4> warning, <6>
// info), and the journal adds the time and the program's name itself.
// Texts from peers go through printable() before they get here; passwords
// never do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nym::gw {

// From the most to the least severe: a line is written when its level is
// at least as severe as the one set.
enum class LogLevel { error, warn, info };

// "info", "warn" or "error".
std::string_view log_level_name(LogLevel level);
std::optional<LogLevel> parse_log_level(std::string_view text);

// The least severe level written from now on (default info).
void set_log_level(LogLevel level);
// Whether the lines carry the journal's priority prefix instead of the time
// and level (default no).
void set_journal_format(bool journal);
// JOURNAL_STREAM's value ("DEVICE:INODE", systemd sets it for a service
// whose output goes to the journal) names the file that standard error is:
// then the journal is what reads the log. A variable inherited by a process
// whose standard error has been sent elsewhere names another file.
bool stderr_is_journal(const char *journal_stream);

// One line at info level; the other levels say so.
void log_line(std::string_view message);
void log_line(LogLevel level, std::string_view message);

// Lines that a peer can cause again and again at no cost to itself (a
// refused or failed connection) are limited per peer address and kind of
// event: at most kPeerLogLines in a window of kPeerLogWindowMs. The rest
// are counted; once the window is over, the last of them is logged with
// " (N more like this dropped)", N the others. So every event is either a
// line of its own or counted in such a note.
inline constexpr std::size_t kPeerLogLines = 20;
inline constexpr std::uint32_t kPeerLogWindowMs = 1000;
// Addresses and kinds followed at once; when that many have lines in their
// current window, any further ones share one count.
inline constexpr std::size_t kPeerLogKeys = 4096;

// address: the peer's address without its port (empty when unknown);
// kind: a fixed name of the event, e.g. "refused". A peer's refused or
// failed connection is logged as a warning.
void log_peer_line(std::string_view address, std::string_view kind, std::string_view message);
// Logs the notes of windows that are over (all of them when all is set)
// and forgets them. The gateway calls it once a window, and with all set
// when it stops.
void flush_peer_log(bool all = false);

}  // namespace nym::gw
