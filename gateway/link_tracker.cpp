/*
 * Indexes links by their address and open handshakes by a rising arrival number. Both hold weak
 * pointers, so tracking a link does not keep it alive.
 */
#include "link_tracker.h"

#include <utility>
#include <vector>

#include "frame_link.h"

namespace nym::gw {

void LinkTracker::add(const std::shared_ptr<FrameLink> &link) {
    links_[link.get()] = link;
    const std::uint64_t order = next_order_++;
    handshakes_[order] = link;
    handshake_order_[link.get()] = order;
}

void LinkTracker::remove(const FrameLink *link) {
    links_.erase(link);
    // Does nothing for a link whose handshake has ended already.
    end_handshake(link);
    // The handler is taken out before it runs, so it runs once and may itself set a new one.
    if (links_.empty() && on_empty_) std::exchange(on_empty_, nullptr)();
}

void LinkTracker::when_empty(std::function<void()> handler) {
    if (links_.empty()) return handler();
    on_empty_ = std::move(handler);
}

void LinkTracker::end_handshake(const FrameLink *link) {
    const auto found = handshake_order_.find(link);
    if (found == handshake_order_.end()) return;
    handshakes_.erase(found->second);
    handshake_order_.erase(found);
}

std::shared_ptr<FrameLink> LinkTracker::oldest_handshake() const {
    if (handshakes_.empty()) return nullptr;
    // The lowest number came first. The result is also null when that link is gone but its entry
    // is not yet removed.
    return handshakes_.begin()->second.lock();
}

void LinkTracker::close_all(const std::vector<std::uint8_t> &last_frame, const std::string &reason) {
    // Closing may end a link and so remove it from the map: walk a copy.
    std::vector<std::shared_ptr<FrameLink>> open;
    for (const auto &[key, weak] : links_)
        if (auto link = weak.lock()) open.push_back(std::move(link));
    for (const auto &link : open) link->send_and_close(last_frame, reason);
}

void LinkTracker::close_all_now(const std::string &reason) {
    // A copy again, whose shared pointers also keep each link alive until the loop is done.
    std::vector<std::shared_ptr<FrameLink>> open;
    for (const auto &[key, weak] : links_)
        if (auto link = weak.lock()) open.push_back(std::move(link));
    for (const auto &link : open) link->close(reason);
}

}  // namespace nym::gw
