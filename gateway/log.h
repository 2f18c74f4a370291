// The gateway's log: one line per event on standard error, with the time
// in UTC. Texts from peers go through printable() before they get here;
// passwords never do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nym::gw {

void log_line(std::string_view message);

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
// kind: a fixed name of the event, e.g. "refused".
void log_peer_line(std::string_view address, std::string_view kind, std::string_view message);
// Logs the notes of windows that are over (all of them when all is set)
// and forgets them. The gateway calls it once a window, and with all set
// when it stops.
void flush_peer_log(bool all = false);

}  // namespace nym::gw
