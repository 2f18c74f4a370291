/*
 * Files each ended call under the figures of all programs and, when its program is tracked, under
 * that program's own. call_ended converts the duration to seconds, ProgramCalls::add passes it to
 * the totals and both timelines, and CallCounts::add does the counting for each. Only track
 * creates entries in programs_, so calls and refusals of an untracked ID add none and the map
 * stays bounded.
 */
#include "call_stats.h"

#include <algorithm>

namespace nym::gw {

void CallCounts::add(CallEnd end, double took) {
    switch (end) {
        case CallEnd::ok:
            ++ok;
            break;
        case CallEnd::error:
            ++error;
            break;
        case CallEnd::unanswered:
            ++unanswered;
            // Returns before the histogram, so the buckets add up to answered(), which quantile
            // relies on.
            return;
    }
    // Finds the first bound not below took, so bounds are inclusive: 0.005 and 0.003 both land in
    // bucket 2, and 31 gives end(), the index of the extra last bucket.
    const auto bound = std::lower_bound(kCallSecondsBounds.begin(), kCallSecondsBounds.end(), took);
    ++buckets[static_cast<std::size_t>(bound - kCallSecondsBounds.begin())];
    seconds += took;
}

void CallCounts::add(const CallCounts &other) {
    ok += other.ok;
    error += other.error;
    unanswered += other.unanswered;
    for (std::size_t i = 0; i < kCallBuckets; ++i) buckets[i] += other.buckets[i];
    seconds += other.seconds;
}

std::optional<double> CallCounts::quantile(double q) const {
    const std::uint64_t count = answered();
    if (count == 0) return std::nullopt;
    // With 4 calls in the first bucket and 6 in the second, q = 0.5 gives rank 5: one sixth of the
    // way from 0.001 to 0.0025, so 0.00125.
    const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(count);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < kCallSecondsBounds.size(); ++i) {
        // Skipping empty buckets matters for rank 0, which would otherwise stop at one and divide
        // by zero.
        if (buckets[i] > 0 && static_cast<double>(below + buckets[i]) >= rank) {
            const double lower = i == 0 ? 0.0 : kCallSecondsBounds[i - 1];
            const double within = (rank - static_cast<double>(below)) / static_cast<double>(buckets[i]);
            return lower + (kCallSecondsBounds[i] - lower) * std::max(within, 0.0);
        }
        below += buckets[i];
    }
    // Reached when the rank falls among calls slower than the last bound, where there is no upper
    // end to interpolate to.
    return kCallSecondsBounds.back();
}

void ProgramCalls::add(std::chrono::steady_clock::time_point now, CallEnd end, double took) {
    since_start.add(end, took);
    hour.add(now, end, took);
    minute.add(now, end, took);
    last_active = now;
}

void CallStats::track(const std::string &program, Clock::time_point now, const InUse &in_use) {
    if (const auto found = programs_.find(program); found != programs_.end()) {
        found->second.last_active = now;
        return;
    }
    if (programs_.size() >= kMaxTrackedPrograms) {
        auto forget = programs_.end();
        // forget stays at end() until an ID not in use turns up; after that only a less recently
        // active one replaces it.
        for (auto it = programs_.begin(); it != programs_.end(); ++it)
            if (!in_use(it->first) &&
                (forget == programs_.end() || it->second.last_active < forget->second.last_active))
                forget = it;
        if (forget == programs_.end()) return;
        programs_.erase(forget);
    }
    programs_[program].last_active = now;
}

void CallStats::call_ended(std::string_view program, Clock::time_point now, CallEnd end,
                           Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    all_.add(now, end, seconds);
    if (const auto found = programs_.find(program); found != programs_.end())
        found->second.add(now, end, seconds);
}

void CallStats::refused(std::string_view program, std::string_view key) {
    const auto found = programs_.find(program);
    if (found == programs_.end()) return;
    auto &refusals = found->second.refusals;
    if (const auto counted = refusals.find(key); counted != refusals.end())
        ++counted->second;
    else
        refusals.emplace(std::string(key), 1);
}

const ProgramCalls *CallStats::find(std::string_view program) const {
    const auto found = programs_.find(program);
    // The pointer holds until track erases that entry; adding other programs does not move map
    // nodes.
    return found == programs_.end() ? nullptr : &found->second;
}

}  // namespace nym::gw
