// The books of calls by program ID: quantiles from the histogram, the last
// minute and hour as slots that fall away, and the bound on program IDs
// with figures of their own.
#include "call_stats.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nym::gw {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A moment well past the clock's epoch, at the start of a minute.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1000));

CallCounts counts_of(std::initializer_list<double> times) {
    CallCounts counts;
    for (const double took : times) counts.add(CallEnd::ok, took);
    return counts;
}

TEST(CallStats, QuantilesAreInterpolatedWithinTheirBucket) {
    const struct {
        const char *name;
        CallCounts counts;
        double q;
        std::optional<double> expected;
    } cases[] = {
        {"none answered", {}, 0.5, std::nullopt},
        // All four in (0.01, 0.025]: the median halfway into the bucket.
        {"one bucket", counts_of({0.02, 0.02, 0.02, 0.02}), 0.5, 0.0175},
        {"one bucket, p100", counts_of({0.02, 0.02, 0.02, 0.02}), 1.0, 0.025},
        // A time on a bound is in the bucket it bounds.
        {"on a bound", counts_of({1.0}), 1.0, 1.0},
        // 99 fast calls and one slow one: p50 among the fast, p99 at the
        // fast bucket's top, p100 in the slow one's.
        {"one slow of a hundred",
         [] {
             CallCounts c;
             for (int i = 0; i < 99; ++i) c.add(CallEnd::ok, 0.0005);
             c.add(CallEnd::error, 4.0);
             return c;
         }(),
         0.99, 0.001},
        {"past the last bound", counts_of({100, 200}), 0.5, 30.0},
    };
    for (const auto &c : cases) {
        const auto got = c.counts.quantile(c.q);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-9) << c.name;
        }
    }
    // An unanswered call has no time: it is no part of the quantiles.
    CallCounts unanswered;
    unanswered.add(CallEnd::unanswered, 99);
    EXPECT_EQ(unanswered.calls(), 1u);
    EXPECT_EQ(unanswered.failures(), 1u);
    EXPECT_FALSE(unanswered.quantile(0.5));
}

// Time goes on through the steps: calls come, and the counts of the last
// minute and hour are read after each.
TEST(CallStats, TheLastMinuteAndHourForgetOlderCalls) {
    CallStats stats;
    stats.track("P", kStart, [](std::string_view) { return true; });
    const auto &p = *stats.find("P");
    const struct {
        Clock::duration at;
        std::optional<CallEnd> call;
        std::uint64_t minute, hour;
    } steps[] = {
        {seconds(0), CallEnd::ok, 1, 1},
        {seconds(30), CallEnd::error, 2, 2},
        {seconds(55), std::nullopt, 2, 2},
        {seconds(95), std::nullopt, 0, 2},  // both older than the minute's slots
        {minutes(50), CallEnd::unanswered, 1, 3},
        {minutes(59), std::nullopt, 0, 3},
        {minutes(60) + seconds(1), std::nullopt, 0, 1},  // the first two have left the hour
        {minutes(200), std::nullopt, 0, 0},
    };
    for (const auto &step : steps) {
        const auto now = kStart + step.at;
        if (step.call) stats.call_ended("P", now, *step.call, milliseconds(5));
        EXPECT_EQ(p.minute.total(now).calls(), step.minute) << step.at.count();
        EXPECT_EQ(p.hour.total(now).calls(), step.hour) << step.at.count();
        if (step.at == minutes(59)) {
            // The hour's slots, oldest first: the first minute's two calls,
            // the one of minute 50, and nothing in the slot of now.
            const auto slots = p.hour.slots(now);
            EXPECT_EQ(slots[0].calls(), 2u);
            EXPECT_EQ(slots[50].calls(), 1u);
            EXPECT_EQ(slots[59].calls(), 0u);
        }
    }
    // Since the start nothing is forgotten; all programs count too.
    EXPECT_EQ(p.since_start.calls(), 3u);
    EXPECT_EQ(p.since_start.answered(), 2u);
    EXPECT_EQ(stats.all().since_start.calls(), 3u);
}

TEST(CallStats, AtMostSoManyProgramsHaveFiguresOfTheirOwn) {
    CallStats stats;
    std::set<std::string> in_use;
    const auto used = [&](std::string_view program) { return in_use.contains(std::string(program)); };
    for (std::size_t i = 0; i < kMaxTrackedPrograms; ++i) {
        const std::string program = "P" + std::to_string(i);
        in_use.insert(program);
        stats.track(program, kStart + seconds(i), used);
    }
    // Full, and every ID in use: a new one gets none, and counts in all.
    stats.track("NEW", kStart + minutes(10), used);
    EXPECT_EQ(stats.find("NEW"), nullptr);
    EXPECT_EQ(stats.programs().size(), kMaxTrackedPrograms);
    stats.call_ended("NEW", kStart + minutes(10), CallEnd::ok, milliseconds(1));
    stats.refused("NEW", "NYM_ERROR_BUSY");
    EXPECT_EQ(stats.all().since_start.calls(), 1u);
    // Two IDs out of use: the one active least recently makes room, even
    // though its ID sorts after the other.
    in_use.erase("P3");
    in_use.erase("P7");
    stats.call_ended("P3", kStart + minutes(11), CallEnd::ok, milliseconds(1));
    stats.track("NEW", kStart + minutes(12), used);
    ASSERT_NE(stats.find("NEW"), nullptr);
    EXPECT_EQ(stats.find("P7"), nullptr);
    EXPECT_NE(stats.find("P3"), nullptr);
    EXPECT_EQ(stats.programs().size(), kMaxTrackedPrograms);
    stats.refused("NEW", "NYM_ERROR_BUSY");
    stats.refused("NEW", "NYM_ERROR_BUSY");
    EXPECT_EQ(stats.find("NEW")->refusals.at("NYM_ERROR_BUSY"), 2u);
}

}  // namespace
}  // namespace nym::gw
