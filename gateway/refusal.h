// Helpers that build the gateway's REFUSED and ERROR frames (their keys are
// the protocol's, proto::key), each counted by its key in the context's
// counters, and the empty frames.
#pragma once

#include <string_view>

#include "gateway_counters.h"
#include "protocol.h"

namespace nym::gw {

namespace key = proto::key;

// A REFUSED or ERROR frame, counted in counters; the message is cut to the
// protocol's limit.
proto::Bytes refusal_frame(GatewayCounters &counters, proto::FrameType type, std::string_view key,
                           std::string_view message);
// What a link is told when the gateway stops: key::closed, "the gateway is
// stopping".
proto::Bytes farewell_frame(GatewayCounters &counters, proto::FrameType type);
// REGISTERED, OPENED, SESSION, PING, PONG.
proto::Bytes empty_frame(proto::FrameType type);
// OPENED or SESSION after the peer's preamble (peer_features): for a peer
// that asked for the frame limit, the session's codecs and max_payload (the
// largest frame payload the gateway accepts); for one that offered codecs,
// the codecs; empty for any other.
proto::Bytes paired_frame(proto::FrameType type, std::uint16_t peer_features, std::uint8_t codecs,
                          std::uint32_t max_payload);

}  // namespace nym::gw
