// The benchmark programs' shared pieces: latency percentiles, and the crowd
// of caller processes that call for a fixed time (real forked processes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "call_stats.h"

namespace {

using std::chrono::microseconds;

TEST(Latencies, PercentilesAreNearestRankOfTheRecordedCalls) {
    struct Case {
        std::vector<int> us;
        double fraction;
        double expected;
    };
    const Case cases[] = {
        {{}, 0.5, 0},   // no call: 0, not a crash
        {{7}, 0.5, 7},  // one call is every percentile
        {{7}, 0.99, 7},
        {{40, 10, 30, 20}, 0.5, 20},         // unsorted input; rank 2 of 4
        {{40, 10, 30, 20}, 0.99, 40},        // rank rounds up to the last
        {{5, 1, 2, 3, 4}, 0.5, 3},           // odd count: the middle
        {std::vector<int>(99, 1), 0.99, 1},  // 99 fast calls
    };
    for (const Case &c : cases) {
        bench::Latencies latencies(static_cast<long>(c.us.size()));
        for (const int us : c.us) latencies.add(microseconds(us));
        EXPECT_DOUBLE_EQ(latencies.percentile(c.fraction), c.expected)
            << c.us.size() << " calls, " << c.fraction;
    }
    // One slow call among a hundred is the 99th percentile's business, not the median's.
    bench::Latencies latencies(100);
    for (int i = 0; i < 99; ++i) latencies.add(microseconds(10));
    latencies.add(microseconds(5000));
    EXPECT_DOUBLE_EQ(latencies.percentile(0.5), 10);
    EXPECT_DOUBLE_EQ(latencies.percentile(0.99), 10);
    EXPECT_DOUBLE_EQ(latencies.percentile(1.0), 5000);
}

// Callers that answer calls until stopped: every one ends cleanly, and only
// calls made while the clock ran are counted.
TEST(Crowd, CountsTheCallsOfEveryCallerWhileTheClockRuns) {
    const bench::CrowdOutcome outcome = bench::run_crowd(4, 0.3, [](bench::CrowdCaller &me) {
        me.ready_and_wait();
        while (me.running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            me.answered();
        }
        // After the stop nothing more is counted.
        for (int i = 0; i < 1000; ++i) me.answered();
        return 0;
    });
    EXPECT_EQ(outcome.callers, 4);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_GT(outcome.calls, 0);
    EXPECT_LT(outcome.calls, 4000);  // the thousand after the stop of each caller are not there
    EXPECT_GE(outcome.seconds, 0.3);
}

// Callers that fail (exit status, a signal, or never ending after the stop)
// each count as failed; the crowd neither hangs nor loses them.
TEST(Crowd, CountsFailedKilledAndStuckCallers) {
    const bench::CrowdOutcome outcome = bench::run_crowd(
        5, 0.1,
        [](bench::CrowdCaller &me) {
            switch (me.index()) {
                case 0:  // fails before it is ready: not waited for
                    return 3;
                case 1:  // killed by a signal during the run
                    me.ready_and_wait();
                    raise(SIGKILL);
                    return 0;
                case 2:  // ignores the stop: killed after the drain wait
                    me.ready_and_wait();
                    for (;;) pause();
                case 3:  // a wrong answer during the run
                    me.ready_and_wait();
                    return 1;
                default:
                    me.ready_and_wait();
                    while (me.running()) {
                        me.answered();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return 0;
            }
        },
        std::chrono::seconds(30), std::chrono::seconds(1));
    EXPECT_EQ(outcome.callers, 5);
    EXPECT_EQ(outcome.failed, 4);
    EXPECT_GT(outcome.calls, 0);
}

}  // namespace
