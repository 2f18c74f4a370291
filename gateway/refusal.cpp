#include "refusal.h"

namespace nym::gw {

proto::Bytes refusal_frame(proto::FrameType type, std::string_view key, std::string_view message) {
    proto::Bytes frame;
    proto::write_refusal(frame, type, {key, message.substr(0, proto::kMaxMessageBytes)});
    return frame;
}

proto::Bytes empty_frame(proto::FrameType type) {
    proto::Bytes frame;
    proto::write_empty(frame, type);
    return frame;
}

proto::Bytes paired_frame(proto::FrameType type, std::uint16_t peer_features, std::uint8_t codecs) {
    // A peer that offered no codec may expect the empty form only.
    if ((peer_features & proto::kAllCodecs) == 0) return empty_frame(type);
    proto::Bytes frame;
    proto::write_codecs(frame, type, codecs);
    return frame;
}

}  // namespace nym::gw
