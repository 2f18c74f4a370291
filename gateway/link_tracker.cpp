/*
 * Tracks links by raw pointer and holds them weakly, so tracking keeps no connection alive. A link
 * in its handshake also has an entry, and unless its password is being checked it stands in
 * closable_ under its address. ranks_ sorts those addresses, so the next one to give up a link is
 * at its front. A rank is computed from an address's closable links, so it is taken out before
 * they change and put back after.
 */
#include "link_tracker.h"

#include <utility>
#include <vector>

#include "frame_link.h"

namespace nym::gw {

void LinkTracker::add(const std::shared_ptr<FrameLink> &link) {
    links_[link.get()] = link;
    const InHandshake entry{to_string(link->peer_address()), next_order_++, false};
    join_closable(entry, link);
    handshakes_.emplace(link.get(), entry);
}

void LinkTracker::remove(const FrameLink *link) {
    links_.erase(link);
    end_handshake(link);
    // The handler leaves on_empty_ before it runs, so a later remove cannot run it again.
    if (links_.empty() && on_empty_) std::exchange(on_empty_, nullptr)();
}

void LinkTracker::when_empty(std::function<void()> handler) {
    if (links_.empty()) return handler();
    on_empty_ = std::move(handler);
}

void LinkTracker::end_handshake(const FrameLink *link) {
    const auto found = handshakes_.find(link);
    if (found == handshakes_.end()) return;
    if (!found->second.checking) leave_closable(found->second);
    handshakes_.erase(found);
}

void LinkTracker::readdress(const FrameLink *link) {
    const auto found = handshakes_.find(link);
    if (found == handshakes_.end()) return;
    auto &entry = found->second;
    // Must come before the new address is set: the old one is the key the link is found under.
    if (!entry.checking) leave_closable(entry);
    entry.address = to_string(link->peer_address());
    if (entry.checking) return;
    if (const auto open = links_.find(link); open != links_.end()) join_closable(entry, open->second);
}

void LinkTracker::set_checking(const FrameLink *link, bool checking) {
    const auto found = handshakes_.find(link);
    if (found == handshakes_.end() || found->second.checking == checking) return;
    auto &entry = found->second;
    entry.checking = checking;
    if (checking) return leave_closable(entry);
    // The entry kept its order, so the link regains its old age among its address's links.
    if (const auto open = links_.find(link); open != links_.end()) join_closable(entry, open->second);
}

std::shared_ptr<FrameLink> LinkTracker::handshake_to_close() const {
    if (ranks_.empty()) return nullptr;
    // A ranked address has at least one closable link, so neither find nor begin needs a check.
    const auto &links = closable_.find(ranks_.begin()->address)->second;
    return links.begin()->second.lock();
}

void LinkTracker::leave_closable(const InHandshake &entry) {
    const auto found = closable_.find(entry.address);
    if (found == closable_.end()) return;
    // Needs the links as they were ranked: with orders 4 and 7 the rank is count 2, first 4; once
    // 4 is erased it becomes count 1, first 7.
    unrank(entry.address);
    found->second.erase(entry.order);
    if (found->second.empty())
        closable_.erase(found);
    else
        rank(entry.address);
}

void LinkTracker::join_closable(const InHandshake &entry, const std::weak_ptr<FrameLink> &link) {
    unrank(entry.address);
    closable_[entry.address].emplace(entry.order, link);
    rank(entry.address);
}

void LinkTracker::unrank(const std::string &address) {
    const auto found = closable_.find(address);
    if (found == closable_.end() || found->second.empty()) return;
    ranks_.erase(Rank{found->second.size(), found->second.begin()->first, address});
}

void LinkTracker::rank(const std::string &address) {
    const auto found = closable_.find(address);
    if (found == closable_.end() || found->second.empty()) return;
    ranks_.insert(Rank{found->second.size(), found->second.begin()->first, address});
}

void LinkTracker::close_all(const std::vector<std::uint8_t> &last_frame, const std::string &reason) {
    // Closing may end a link and so remove it from the map: walk a copy.
    std::vector<std::shared_ptr<FrameLink>> open;
    for (const auto &[key, weak] : links_)
        if (auto link = weak.lock()) open.push_back(std::move(link));
    for (const auto &link : open) link->send_and_close(last_frame, reason);
}

void LinkTracker::close_all_now(const std::string &reason) {
    // Strong references, collected first as in close_all, keep the loop valid if closing removes a
    // link.
    std::vector<std::shared_ptr<FrameLink>> open;
    for (const auto &[key, weak] : links_)
        if (auto link = weak.lock()) open.push_back(std::move(link));
    for (const auto &link : open) link->close(reason);
}

}  // namespace nym::gw
