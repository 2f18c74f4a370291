// The status page (/): a snapshot as one HTML page without scripts or
// outside assets, with the gateway's charts as inline SVG; it asks the
// browser to load it again every 5 seconds. Every text from outside is
// escaped for where it goes (HTML, or the SVG of a chart).
#pragma once

#include <string>
#include <string_view>

#include "monitor_snapshot.h"

namespace nym::gw {

std::string status_html(const Snapshot &snapshot, std::string_view version);

}  // namespace nym::gw
