// The calls of each program ID as the monitoring port shows them: counts
// and a histogram of call times (fixed buckets) since the start, the last
// hour in one-minute slots and the last minute in ten-second slots, and the
// refusals by key. Memory is bounded: at most kMaxTrackedPrograms program
// IDs have figures of their own (the registry holds as many IDs as there
// are connections); every call also counts in the figures of all programs.
// Kept on the event loop's thread; times are passed in, so that tests can
// choose them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nym::gw {

// Upper bounds of the buckets of call times, in seconds; one more bucket
// holds the calls that took longer.
inline constexpr std::array<double, 14> kCallSecondsBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                              0.25,  0.5,    1,     2.5,  5,     10,   30};
inline constexpr std::size_t kCallBuckets = kCallSecondsBounds.size() + 1;
// Program IDs with figures of their own.
inline constexpr std::size_t kMaxTrackedPrograms = 256;
// The slots of the last hour and of the last minute.
inline constexpr std::size_t kHourSlots = 60;
inline constexpr std::chrono::seconds kHourSlotWidth{60};
inline constexpr std::size_t kMinuteSlots = 6;
inline constexpr std::chrono::seconds kMinuteSlotWidth{10};

// How a call ended: the server's REPLY_END said ok, or another outcome;
// or the session ended before the reply (the call was not answered).
enum class CallEnd { ok, error, unanswered };

// Calls by how they ended, and the times of those answered.
struct CallCounts {
    std::uint64_t ok = 0;
    std::uint64_t error = 0;
    std::uint64_t unanswered = 0;
    // Answered calls by bucket of kCallSecondsBounds (not cumulative).
    std::array<std::uint64_t, kCallBuckets> buckets{};
    double seconds = 0;  // the sum of the answered calls' times

    // took is the call's time; it counts only for an answered call.
    void add(CallEnd end, double took);
    void add(const CallCounts &other);
    std::uint64_t calls() const { return ok + error + unanswered; }
    std::uint64_t answered() const { return ok + error; }
    std::uint64_t failures() const { return error + unanswered; }
    // The q-quantile (0..1) of the answered calls' times, found as a
    // Prometheus histogram_quantile() finds it: by linear interpolation
    // within its bucket; a quantile past the last bound is that bound.
    // nullopt when no call was answered.
    std::optional<double> quantile(double q) const;
};

// Counts in time slots of a fixed width, the last `Slots` of them: what
// fell into the slot of each moment, for as long as the slot is among the
// last ones.
template <std::size_t Slots>
class CallTimeline {
public:
    using Clock = std::chrono::steady_clock;
    explicit CallTimeline(Clock::duration width) : width_(width) {}

    void add(Clock::time_point now, CallEnd end, double took) { slot_at(now).add(end, took); }
    // The last Slots slots, the oldest first; the last one is the slot of
    // now, still filling.
    std::array<CallCounts, Slots> slots(Clock::time_point now) const {
        std::array<CallCounts, Slots> out{};
        const auto current = number(now);
        for (std::size_t i = 0; i < Slots; ++i) {
            const auto wanted = current - static_cast<std::int64_t>(Slots - 1 - i);
            const auto &slot = slots_[index(wanted)];
            if (slot.number == wanted) out[i] = slot.counts;
        }
        return out;
    }
    CallCounts total(Clock::time_point now) const {
        CallCounts sum;
        for (const auto &slot : slots(now)) sum.add(slot);
        return sum;
    }
    Clock::duration width() const { return width_; }

private:
    struct Slot {
        std::int64_t number = -1;  // of slots since the clock's epoch
        CallCounts counts;
    };
    std::int64_t number(Clock::time_point now) const { return now.time_since_epoch() / width_; }
    static std::size_t index(std::int64_t number) { return static_cast<std::size_t>(number) % Slots; }
    CallCounts &slot_at(Clock::time_point now) {
        const auto wanted = number(now);
        auto &slot = slots_[index(wanted)];
        if (slot.number != wanted) slot = Slot{wanted, {}};
        return slot.counts;
    }

    Clock::duration width_;
    std::array<Slot, Slots> slots_{};
};

// What is known of the calls of one program ID (or of all of them).
struct ProgramCalls {
    CallCounts since_start;
    CallTimeline<kHourSlots> hour{kHourSlotWidth};
    CallTimeline<kMinuteSlots> minute{kMinuteSlotWidth};
    // REFUSED frames for an OPEN or REGISTER of the program, by key (the
    // protocol's few keys).
    std::map<std::string, std::uint64_t, std::less<>> refusals;
    std::chrono::steady_clock::time_point last_active;

    void add(std::chrono::steady_clock::time_point now, CallEnd end, double took);
};

class CallStats {
public:
    using Clock = std::chrono::steady_clock;
    // Whether a program ID still has servers registered (such an ID keeps
    // its figures while the table is full).
    using InUse = std::function<bool(std::string_view program)>;

    // Gives program figures of its own from now on (a server registered
    // it). A full table makes room by forgetting the ID that is not in use
    // and was active least recently; when every ID is in use, program gets
    // none and its calls count only in all().
    void track(const std::string &program, Clock::time_point now, const InUse &in_use);
    // A call of program has ended; took: from its CALL to its REPLY_END.
    void call_ended(std::string_view program, Clock::time_point now, CallEnd end, Clock::duration took);
    // A REFUSED frame with key for an OPEN or REGISTER of program; counted
    // only for a program that has figures.
    void refused(std::string_view program, std::string_view key);

    const ProgramCalls &all() const { return all_; }
    // The programs with figures of their own, in order of the IDs.
    const std::map<std::string, ProgramCalls, std::less<>> &programs() const { return programs_; }
    const ProgramCalls *find(std::string_view program) const;

private:
    ProgramCalls all_;
    std::map<std::string, ProgramCalls, std::less<>> programs_;
};

}  // namespace nym::gw
