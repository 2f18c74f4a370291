/*
 * Both functions build the last frame, passing the counters along, and give it to the link's
 * send_and_close together with the close reason.
 */
#include "link_end.h"

#include "drain.h"

namespace nym::gw {

void end_link(FrameLink &link, GatewayCounters &counters, proto::FrameType type, std::string_view key,
              const std::string &message) {
    link.send_and_close(refusal_frame(counters, type, key, message), message);
}

void say_farewell(FrameLink &link, GatewayCounters &counters, proto::FrameType type) {
    link.send_and_close(farewell_frame(counters, type), kGatewayStopping);
}

}  // namespace nym::gw
