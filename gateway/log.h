// The gateway's log: one line per event on standard error, with the time
// in UTC. Texts from peers go through printable() before they get here;
// passwords never do.
#pragma once

#include <string_view>

namespace nym::gw {

void log_line(std::string_view message);

}  // namespace nym::gw
