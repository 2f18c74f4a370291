// How the gateway ends a link with a last frame: a REFUSED or ERROR, counted
// in the context's counters, whose message is also why the link closed.
// The caller logs the ending once, in its own words.
#pragma once

#include <string>
#include <string_view>

#include "frame_link.h"
#include "gateway_counters.h"
#include "refusal.h"

namespace nym::gw {

// Sends a REFUSED or ERROR frame, then closes the link for message.
void end_link(FrameLink &link, GatewayCounters &counters, proto::FrameType type, std::string_view key,
              const std::string &message);
// Ends the link with the farewell of a stopping gateway (farewell_frame).
void say_farewell(FrameLink &link, GatewayCounters &counters, proto::FrameType type);

}  // namespace nym::gw
