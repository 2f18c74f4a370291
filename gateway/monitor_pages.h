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

// Whom a request is for, by its Host (or the authority of a target in
// absolute form), "HOST[:PORT]": the port answers for an address, localhost
// and the names of monitor_hosts, and for a request that names none (no
// Host, or an empty one), so that a page of another site whose name has
// been made to point here (DNS rebinding) cannot read it.
enum class HostCheck { served, not_served, bad };
HostCheck check_monitor_host(const GatewayConfig &config, std::string_view authority);

}  // namespace nym::gw
