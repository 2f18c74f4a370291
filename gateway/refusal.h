// The keys the gateway puts into REFUSED and ERROR frames, and helpers that
// build those frames and the empty ones.
#pragma once

#include <string_view>

#include "protocol.h"

namespace nym::gw {

namespace key {
inline constexpr std::string_view not_registered = "NYM_ERROR_NOT_REGISTERED";
inline constexpr std::string_view busy = "NYM_ERROR_BUSY";
inline constexpr std::string_view not_allowed = "NYM_ERROR_NOT_ALLOWED";
inline constexpr std::string_view logon = "NYM_ERROR_LOGON";
inline constexpr std::string_view protocol = "NYM_ERROR_PROTOCOL";
inline constexpr std::string_view communication = "NYM_ERROR_COMMUNICATION";
inline constexpr std::string_view limit = "NYM_ERROR_LIMIT";
inline constexpr std::string_view timeout = "NYM_ERROR_TIMEOUT";
inline constexpr std::string_view stopping = "NYM_ERROR_CLOSED";
inline constexpr std::string_view argument = "NYM_ERROR_ARGUMENT";
}  // namespace key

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
