/*
 * Builds the gateway's short answer frames as byte buffers for the caller to send. Refusals pass
 * through one function, so counting by key and cutting the message happen in one place; the
 * farewell is that same refusal with a fixed key and text.
 */
#include "refusal.h"

#include "config.h"
#include "drain.h"

namespace nym::gw {

// Every configurable frame limit can be told to a peer.
static_assert(kMinMaxFrameSize >= proto::kMinFramePayload && kDefaultMaxFrameSize <= proto::kMaxFramePayload);

proto::Bytes refusal_frame(GatewayCounters &counters, proto::FrameType type, std::string_view key,
                           std::string_view message) {
    // Counted when the frame is built, whether or not it is sent later, so build one only to send
    // it.
    counters.count_refusal(key);
    proto::Bytes frame;
    proto::write_refusal(frame, type, {key, message.substr(0, proto::kMaxMessageBytes)});
    return frame;
}

proto::Bytes farewell_frame(GatewayCounters &counters, proto::FrameType type) {
    return refusal_frame(counters, type, key::closed, kGatewayStopping);
}

proto::Bytes empty_frame(proto::FrameType type) {
    proto::Bytes frame;
    proto::write_empty(frame, type);
    return frame;
}

proto::Bytes paired_frame(proto::FrameType type, std::uint16_t peer_features, std::uint8_t codecs,
                          std::uint32_t max_payload) {
    proto::Bytes frame;
    // Tested before the codec bits, so a peer with both gets the pairing form.
    if ((peer_features & proto::kFeatureFrameLimit) != 0) {
        proto::write_pairing(frame, type, codecs, max_payload);
        return frame;
    }
    // An older peer that offered no codec may expect the empty form only.
    if ((peer_features & proto::kAllCodecs) == 0) return empty_frame(type);
    proto::write_codecs(frame, type, codecs);
    return frame;
}

}  // namespace nym::gw
