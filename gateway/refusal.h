// Helpers that build the gateway's REFUSED and ERROR frames (their keys are
// the protocol's, proto::key) and the empty ones.
#pragma once

#include <string_view>

#include "protocol.h"

namespace nym::gw {

namespace key = proto::key;

// A REFUSED or ERROR frame; the message is cut to the protocol's limit.
proto::Bytes refusal_frame(proto::FrameType type, std::string_view key, std::string_view message);
// REGISTERED, OPENED, SESSION, PING, PONG.
proto::Bytes empty_frame(proto::FrameType type);
// OPENED or SESSION after the peer's preamble (peer_features): for a peer
// that asked for the frame limit, the session's codecs and max_payload (the
// largest frame payload the gateway accepts); for one that offered codecs,
// the codecs; empty for any other.
proto::Bytes paired_frame(proto::FrameType type, std::uint16_t peer_features, std::uint8_t codecs,
                          std::uint32_t max_payload);

}  // namespace nym::gw
