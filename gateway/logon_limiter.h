// Failed logons slow further attempts. The limiter counts failed password
// checks per key (a source address, or a client/user pair); once a key has
// failed failures_before_delay times, it has to wait before its next
// attempt: first_delay after that failure, doubling with each further
// failure up to max_delay. An attempt while the wait lasts is refused at
// once and does not count. The number of keys is bounded; at the bound the
// key whose last failure is oldest is forgotten first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nym::gw {

class LogonLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::uint32_t failures_before_delay;
        std::chrono::milliseconds first_delay;
        std::chrono::milliseconds max_delay;
        std::size_t max_entries;
    };

    explicit LogonLimiter(Settings settings);
    // New settings (a reload): the failures counted stay, and so do the
    // waits they have begun; past a smaller bound the keys whose last
    // failure is oldest are forgotten.
    void set_settings(Settings settings);

    // How long key still has to wait at now; zero when it may try.
    std::chrono::milliseconds wait_left(std::string_view key, Clock::time_point now) const;
    // An attempt of key begins its check at now (its wait is over): past the
    // threshold the key is held, so that other attempts wait, until its
    // answer or for hold at most.
    void begin_attempt(std::string_view key, Clock::time_point now, std::chrono::milliseconds hold);
    // The attempt's check ended without a failure: a hold ends at now.
    void release(std::string_view key, Clock::time_point now);
    // One more failed check of key at now.
    void failed(std::string_view key, Clock::time_point now);
    // A successful check: key's count starts again from nothing.
    void succeeded(std::string_view key);
    std::uint32_t failures(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t failures = 0;
        Clock::time_point blocked_until{};
        // Where the key stands in order_.
        std::list<std::string>::iterator place;
    };

    Settings settings_;
    std::unordered_map<std::string, Entry> entries_;
    // Keys by their last failure, oldest first.
    std::list<std::string> order_;
};

}  // namespace nym::gw
