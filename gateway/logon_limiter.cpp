/*
 * Pairs a hash map of failure counts with a list of the same keys in order of their last failure;
 * each map entry holds an iterator to its list node, so moving or dropping a key needs no search
 * of the list. An attempt goes through wait_left, then begin_attempt, and ends in failed,
 * succeeded or release. Only failed adds a key, so one without failures has no entry and no wait.
 * Nothing here locks, so calls must not overlap.
 */
#include "logon_limiter.h"

#include <algorithm>

namespace nym::gw {

LogonLimiter::LogonLimiter(Settings settings) : settings_(settings) {
    // With a bound of 0, failed() would call front() on an empty list.
    settings_.max_entries = std::max<std::size_t>(settings_.max_entries, 1);
}

void LogonLimiter::set_settings(Settings settings) {
    settings_ = settings;
    settings_.max_entries = std::max<std::size_t>(settings_.max_entries, 1);
    while (entries_.size() > settings_.max_entries) {
        // The map goes first: popping the node destroys the string that names the entry.
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

std::chrono::milliseconds LogonLimiter::wait_left(std::string_view key, Clock::time_point now) const {
    const auto found = entries_.find(std::string(key));
    if (found == entries_.end() || found->second.blocked_until <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that a wait that is left is never reported as none.
    return std::chrono::ceil<std::chrono::milliseconds>(found->second.blocked_until - now);
}

void LogonLimiter::begin_attempt(std::string_view key, Clock::time_point now,
                                 std::chrono::milliseconds hold) {
    const auto found = entries_.find(std::string(key));
    if (found == entries_.end() || found->second.failures < settings_.failures_before_delay ||
        settings_.first_delay.count() == 0)
        return;
    found->second.blocked_until = std::max(found->second.blocked_until, now + hold);
}

void LogonLimiter::release(std::string_view key, Clock::time_point now) {
    const auto found = entries_.find(std::string(key));
    // Only shortens a wait; the failure count stays.
    if (found != entries_.end() && found->second.blocked_until > now) found->second.blocked_until = now;
}

void LogonLimiter::failed(std::string_view key, Clock::time_point now) {
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) {
        if (entries_.size() >= settings_.max_entries) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
        // Appended before the map entry is made, so that std::prev(end()) is this key's node.
        order_.emplace_back(key);
        found = entries_.emplace(std::string(key), Entry{0, {}, std::prev(order_.end())}).first;
    } else {
        // splice relinks the node itself, so place stays valid.
        order_.splice(order_.end(), order_, found->second.place);
    }
    Entry &entry = found->second;
    // Stops at the maximum, as wrapping to 0 would lift the delay.
    if (entry.failures < UINT32_MAX) ++entry.failures;
    if (entry.failures < settings_.failures_before_delay || settings_.first_delay.count() == 0) return;
    // first_delay after the failure that reaches the threshold, then doubled
    // per failure; the shift stops well before the count could overflow it.
    const std::uint32_t doublings =
        std::min<std::uint32_t>(entry.failures - settings_.failures_before_delay, 32);
    auto delay = settings_.first_delay;
    // With threshold 3, first_delay 1000 ms and max_delay 5000 ms, failures 3 to 6 give 1000,
    // 2000, 4000 and 8000, the last cut to 5000 below.
    for (std::uint32_t i = 0; i < doublings && delay < settings_.max_delay; ++i) delay *= 2;
    // Overwrites the hold of begin_attempt, even with an earlier end. A max_delay below
    // first_delay counts as first_delay.
    entry.blocked_until = now + std::min(delay, std::max(settings_.max_delay, settings_.first_delay));
}

void LogonLimiter::succeeded(std::string_view key) {
    const auto found = entries_.find(std::string(key));
    if (found == entries_.end()) return;
    // List node first, since its iterator lives in the map entry.
    order_.erase(found->second.place);
    entries_.erase(found);
}

std::uint32_t LogonLimiter::failures(std::string_view key) const {
    const auto found = entries_.find(std::string(key));
    return found == entries_.end() ? 0 : found->second.failures;
}

}  // namespace nym::gw
