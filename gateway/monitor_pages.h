// What the monitoring port answers: the pages built from the gateway's state
// at the moment they are asked for.
#pragma once

#include <string>
#include <string_view>

#include "context.h"

namespace nym::gw {

struct MonitorPage {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The page for a path; 404 for any other path.
MonitorPage monitor_page(const GatewayContext &context, std::string_view path);

// Text made safe for a JSON string (without its quotes), for HTML and for a
// Prometheus label value. Any byte that is not printable ASCII is escaped
// (in a label as %XX, since a label value must be UTF-8).
std::string json_escape(std::string_view text);
std::string html_escape(std::string_view text);
std::string label_escape(std::string_view text);

}  // namespace nym::gw
