// The pieces of checking and reloading without a process: readers that go
// on past a fault, the log levels and the journal's stream, the list of
// what a stopping gateway drains, new settings for the logon limiter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config.h"
#include "drain.h"
#include "log.h"
#include "logon_limiter.h"

namespace nym::gw {
namespace {

// Calls the checking, logging, draining and limiting code directly and compares what it returns,
// so no gateway has to run. check_config gives a value and a list of errors side by side, so a
// test can look at both after a faulty text, while parse_config gives either a value or one error.
// Fault texts are compared word for word, so a change of wording has to be made here too. The
// tests share no state and may run in any order.
TEST(SettingsCheck, TheLinesWithoutAFaultAreAppliedAndEveryFaultIsReported) {
    const auto checked = check_config(
        "max_connections = 7\nmax_connections = 8\nbusy_wait_ms = soon\nlog_level = warn\n"
        "shutdown_grace_ms = 0\nidle_timeout_ms = 1\n",
        "gw.ini");
    // Of two lines with the same key the first one counts: 7 stays, and the 8 is only reported.
    EXPECT_EQ(checked.value.max_connections, 7u);
    // A value that cannot be read leaves the key at its default.
    EXPECT_EQ(checked.value.busy_wait_ms, kDefaultBusyWaitMs);
    EXPECT_EQ(checked.value.log_level, LogLevel::warn);
    EXPECT_EQ(checked.value.shutdown_grace_ms, 0u);
    // Faults tied to a line come first, in line order. The last one compares two keys, so it names
    // no line: 1 is a valid number by itself, but lies below the interval, which this text leaves
    // at its default.
    const std::vector<std::string> expected = {
        "gw.ini:2: key \"max_connections\" given twice (first on line 1)",
        "gw.ini:3: busy_wait_ms: expected a whole number from 0 to 86400000",
        "gw.ini: idle_timeout_ms must not be below idle_check_interval_ms",
    };
    EXPECT_EQ(checked.errors, expected);
    // The reader that stops at the first fault gives that one.
    const auto first = parse_config("bogus\nbogus\n", "gw.ini");
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_EQ(std::get<std::string>(first), "gw.ini:1: expected KEY = VALUE");
}

TEST(SettingsCheck, DefaultsOfTheNewKeys) {
    const auto checked = check_config("", "gw.ini");
    EXPECT_TRUE(checked.ok());
    EXPECT_EQ(checked.value.shutdown_grace_ms, 10000u);
    EXPECT_EQ(checked.value.log_level, LogLevel::info);
}

TEST(SettingsCheck, FaultsPastTheBoundAreCounted) {
    std::string text;
    // A line without an equals sign is one fault, so this makes five more than the bound.
    for (std::size_t i = 0; i < kMaxFaultsPerFile + 5; ++i) text += "x\n";
    const auto checked = check_config(text, "gw.ini");
    // The entry past the bound is the summary line, which stands for the five faults left out.
    ASSERT_EQ(checked.errors.size(), kMaxFaultsPerFile + 1);
    EXPECT_EQ(checked.errors.back(), "gw.ini: 5 more faults not shown");
}

TEST(LogLevel, NamesAndOrder) {
    for (const LogLevel level : {LogLevel::error, LogLevel::warn, LogLevel::info})
        EXPECT_EQ(parse_log_level(log_level_name(level)), level);
    // Names must match exactly: other case, longer words and spaces around a name are refused, not
    // trimmed or guessed.
    for (const char *wrong : {"", "INFO", "warning", "debug", " info", "info "})
        EXPECT_FALSE(parse_log_level(wrong)) << wrong;
    EXPECT_LT(LogLevel::error, LogLevel::warn);
    EXPECT_LT(LogLevel::warn, LogLevel::info);
}

TEST(LogLevel, TheJournalIsStandardErrorOnlyWhenItsStreamIsNamed) {
    struct stat status {};
    // The expected name is built from whatever descriptor 2 is during the run, so the test works
    // with a terminal, a pipe or a file.
    ASSERT_EQ(fstat(2, &status), 0);
    const std::string device = std::to_string(status.st_dev), inode = std::to_string(status.st_ino);
    EXPECT_TRUE(stderr_is_journal((device + ":" + inode).c_str()));
    // Near misses of the right name. The added digits catch a comparison that stops early: an
    // inode 345 must not match 3451.
    const std::string others[] = {"",
                                  ":",
                                  device + ":",
                                  ":" + inode,
                                  device + ":" + inode + "1",
                                  device + "1:" + inode,
                                  device + ":" + inode + ":0",
                                  "-" + device + ":" + inode,
                                  device + " :" + inode};
    for (const auto &other : others) EXPECT_FALSE(stderr_is_journal(other.c_str())) << other;
    EXPECT_FALSE(stderr_is_journal(nullptr));
}

struct CountingTarget final : DrainTarget {
    int drained = 0;
    std::vector<std::string> cuts;
    void drain() override { ++drained; }
    void cut(const std::string &why) override { cuts.push_back(why); }
};

TEST(DrainList, HoldsTheLiveTargetsInOrderAndForgetsTheGoneOnes) {
    DrainList list;
    // The list must not keep its targets alive; these pointers are the only owners that outlast a
    // pass of the loop.
    std::vector<std::shared_ptr<CountingTarget>> kept;
    for (int i = 0; i < 1000; ++i) {
        auto target = std::make_shared<CountingTarget>();
        list.add(target);
        // Keeps i = 0, 100, up to 900, so 10 of the 1000 targets stay alive.
        if (i % 100 == 0) kept.push_back(target);
    }
    // The bound leaves room for gone entries not yet swept out, but a list that never forgot would
    // hold 1000.
    EXPECT_LT(list.entries(), 200u) << "gone targets are forgotten as the list grows";
    const auto live = list.live();
    ASSERT_EQ(live.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(live[i].get(), kept[i].get());
    for (const auto &target : live) target->cut("why");
    EXPECT_EQ(kept.front()->cuts, std::vector<std::string>{"why"});
}

TEST(LogonLimiterSettings, NewSettingsKeepTheCountsAndTrimToTheNewBound) {
    using Clock = LogonLimiter::Clock;
    const auto now = Clock::now();
    LogonLimiter limiter({3, std::chrono::milliseconds(1000), std::chrono::milliseconds(8000), 10});
    // Failures in the order a, b, c make a the oldest key once the bound shrinks from 10 to 2.
    for (const char *key : {"a", "b", "c"}) limiter.failed(key, now);
    limiter.failed("c", now);
    limiter.set_settings({1, std::chrono::milliseconds(500), std::chrono::milliseconds(8000), 2});
    EXPECT_EQ(limiter.size(), 2u);
    EXPECT_EQ(limiter.failures("a"), 0u) << "the oldest is forgotten";
    EXPECT_EQ(limiter.failures("c"), 2u);
    // The new threshold counts from the next failure on.
    limiter.failed("b", now);
    // b has two failures by now, one from before the change: past the new threshold of 1, yet
    // below the old one of 3. Asking at the same instant means none of the wait has run down.
    EXPECT_GT(limiter.wait_left("b", now).count(), 0);
}

}  // namespace
}  // namespace nym::gw
