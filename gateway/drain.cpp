/*
 * Keeps weak pointers, so being listed never keeps a target alive; live() returns shared ones,
 * which do while the caller holds them.
 */
#include "drain.h"

#include <algorithm>

namespace nym::gw {

void DrainList::add(const std::shared_ptr<DrainTarget> &target) {
    if (targets_.size() >= forget_at_) {
        std::erase_if(targets_, [](const auto &weak) { return weak.expired(); });
        // With 40 left the next sweep comes at 80 entries, with 10 left at 64.
        forget_at_ = std::max(kFirstForget, 2 * targets_.size());
    }
    targets_.push_back(target);
}

std::vector<std::shared_ptr<DrainTarget>> DrainList::live() const {
    std::vector<std::shared_ptr<DrainTarget>> alive;
    for (const auto &weak : targets_)
        if (auto target = weak.lock()) alive.push_back(std::move(target));
    return alive;
}

}  // namespace nym::gw
