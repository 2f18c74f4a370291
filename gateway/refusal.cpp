#include "refusal.h"

#include <mutex>

#include "config.h"
#include "refusal_counts.h"

namespace nym::gw {

// Every configurable frame limit can be told to a peer.
static_assert(kMinMaxFrameSize >= proto::kMinFramePayload && kDefaultMaxFrameSize <= proto::kMaxFramePayload);

namespace {

// A refusal is rare next to a frame relayed: a lock costs nothing here, and
// keeps the table right should a worker thread ever build one.
std::mutex refusal_lock;
std::map<std::string, std::uint64_t, std::less<>> refusals;

}  // namespace

void count_refusal(std::string_view key) {
    const std::lock_guard lock(refusal_lock);
    // Only the protocol's keys are counted by name: the table stays bounded.
    const auto found = refusals.find(key);
    if (found != refusals.end())
        ++found->second;
    else if (refusals.size() < 64)
        refusals.emplace(std::string(key), 1);
}

std::map<std::string, std::uint64_t, std::less<>> refusal_counts() {
    const std::lock_guard lock(refusal_lock);
    return refusals;
}

proto::Bytes refusal_frame(proto::FrameType type, std::string_view key, std::string_view message) {
    count_refusal(key);
    proto::Bytes frame;
    proto::write_refusal(frame, type, {key, message.substr(0, proto::kMaxMessageBytes)});
    return frame;
}

proto::Bytes empty_frame(proto::FrameType type) {
    proto::Bytes frame;
    proto::write_empty(frame, type);
    return frame;
}

proto::Bytes paired_frame(proto::FrameType type, std::uint16_t peer_features, std::uint8_t codecs,
                          std::uint32_t max_payload) {
    proto::Bytes frame;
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
