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

}  // namespace nym::gw
