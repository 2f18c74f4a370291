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

}  // namespace nym::gw
