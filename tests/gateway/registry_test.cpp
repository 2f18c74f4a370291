// The bookkeeping of registrations: idle and busy servers, waiting callers.
#include "registry.h"

#include <gtest/gtest.h>

namespace nym::gw {
namespace {

struct FakeServer {
    int id;
};
struct FakeCaller {
    int id;
};
using Registry = BasicRegistry<FakeServer, FakeCaller>;

std::shared_ptr<FakeServer> server(int id) {
    return std::make_shared<FakeServer>(FakeServer{id});
}
std::shared_ptr<FakeCaller> caller(int id) {
    return std::make_shared<FakeCaller>(FakeCaller{id});
}

// Regression: between the end of a session and the server's new
// registration the program had no server at all, so a caller arriving in
// that gap was refused as not registered.
TEST(Registry, AProgramWhoseSessionJustEndedCountsAsComingBack) {
    using namespace std::chrono_literals;
    Registry programs;
    const auto start = Registry::Clock::now();
    EXPECT_FALSE(programs.ended_recently("FILER", start, 2s));
    programs.note_session_end("FILER", start, 2s);
    EXPECT_TRUE(programs.ended_recently("FILER", start + 2s, 2s));
    EXPECT_FALSE(programs.ended_recently("FILER", start + 2001ms, 2s));
    EXPECT_FALSE(programs.ended_recently("OTHER", start, 2s));
    programs.note_session_end("NOGRACE", start, 0s);
    EXPECT_FALSE(programs.ended_recently("NOGRACE", start, 0s));

    // The memory of ended sessions stays bounded: old entries make room.
    for (std::size_t i = 0; i < Registry::kMaxRecentlyEnded + 10; ++i)
        programs.note_session_end("P" + std::to_string(i), start + 3s, 2s);
    EXPECT_FALSE(programs.ended_recently("FILER", start + 3s, 2s));
    EXPECT_TRUE(programs.ended_recently("P0", start + 3s, 2s));
}

// Regression: a program whose only server came back after its session and
// then went was still counted as coming back for the rest of the grace, so
// a caller waited and was told "busy". Each registration takes one server
// off the expected ones.
TEST(Registry, AServerExpectedBackCountsOnlyUntilItHasRegistered) {
    using namespace std::chrono_literals;
    Registry programs;
    const auto start = Registry::Clock::now();
    programs.note_session_end("FILER", start, 2s);
    programs.note_session_end("FILER", start + 1s, 2s);
    EXPECT_EQ(programs.last_session_end("FILER"), start + 1s);
    programs.add_server("FILER", server(1));
    EXPECT_TRUE(programs.ended_recently("FILER", start + 1s, 2s));  // the second is still to come
    programs.add_server("FILER", server(2));
    EXPECT_FALSE(programs.ended_recently("FILER", start + 1s, 2s));
    EXPECT_FALSE(programs.last_session_end("FILER"));
    programs.add_server("FILER", server(3));  // none expected: harmless
    EXPECT_FALSE(programs.ended_recently("FILER", start + 1s, 2s));
}

TEST(Registry, WaitersAreListedLongestWaitingFirst) {
    Registry programs;
    EXPECT_TRUE(programs.waiters("FILER").empty());
    const auto first = caller(1), second = caller(2);
    programs.add_waiter("FILER", first);
    programs.add_waiter("FILER", second);
    const auto waiting = programs.waiters("FILER");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0], first);
    EXPECT_EQ(waiting[1], second);
}

TEST(Registry, IdleServersServeCallersInTurn) {
    Registry programs;
    EXPECT_EQ(programs.add_server("FILER", server(1)), nullptr);
    EXPECT_EQ(programs.add_server("FILER", server(2)), nullptr);
    EXPECT_EQ(programs.add_server("OTHER", server(3)), nullptr);
    EXPECT_EQ(programs.counts("FILER").idle, 2u);

    EXPECT_EQ(programs.take_idle("FILER")->id, 1);  // the longest idle first
    EXPECT_EQ(programs.take_idle("FILER")->id, 2);
    EXPECT_EQ(programs.take_idle("FILER"), nullptr);
    EXPECT_EQ(programs.counts("FILER").busy, 2u);
    EXPECT_EQ(programs.counts("FILER").registered(), 2u);
    EXPECT_EQ(programs.take_idle("MISSING"), nullptr);

    programs.end_busy("FILER");
    programs.end_busy("FILER");
    programs.end_busy("FILER");  // one too many is harmless
    EXPECT_EQ(programs.counts("FILER").registered(), 0u);
}

TEST(Registry, NewServerGoesToTheLongestWaitingCaller) {
    Registry programs;
    auto s1 = server(1);
    programs.add_server("FILER", s1);
    programs.take_idle("FILER");
    const auto first = caller(10), second = caller(11);
    programs.add_waiter("FILER", first);
    programs.add_waiter("FILER", second);

    EXPECT_EQ(programs.add_server("FILER", server(2)), first);
    EXPECT_EQ(programs.counts("FILER").busy, 2u);
    EXPECT_EQ(programs.counts("FILER").idle, 0u);
    EXPECT_FALSE(programs.remove_waiter("FILER", first.get()));  // no longer waiting
    EXPECT_TRUE(programs.remove_waiter("FILER", second.get()));
    EXPECT_EQ(programs.add_server("FILER", server(3)), nullptr);  // nobody waits now
    EXPECT_EQ(programs.counts("FILER").idle, 1u);
}

TEST(Registry, RemovedIdleServerIsForgotten) {
    Registry programs;
    auto s1 = server(1), s2 = server(2);
    programs.add_server("FILER", s1);
    programs.add_server("FILER", s2);
    programs.remove_idle("FILER", s1.get());
    programs.remove_idle("FILER", s1.get());
    EXPECT_EQ(programs.take_idle("FILER"), s2);
    programs.end_busy("FILER");
    EXPECT_TRUE(programs.list().empty());
}

TEST(Registry, ListShowsRegisteredProgramsInOrder) {
    Registry programs;
    programs.add_server("ZQ", server(1));
    programs.add_server("AB", server(2));
    programs.add_server("AB", server(3));
    programs.take_idle("AB");
    programs.add_waiter("NOBODY", caller(1));  // waiting alone does not list a program
    const auto list = programs.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, "AB");
    EXPECT_EQ(list[0].second.idle, 1u);
    EXPECT_EQ(list[0].second.busy, 1u);
    EXPECT_EQ(list[1].first, "ZQ");
}

}  // namespace
}  // namespace nym::gw
