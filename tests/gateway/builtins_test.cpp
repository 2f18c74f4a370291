// Collecting a call on a logon connection and the gateway's own functions.
#include "builtins.h"

#include <gtest/gtest.h>

#include "call_collector.h"

namespace nym::gw {
namespace {

using proto::FrameType;

// The result is a view into the frame, so the frame must outlive its use.
proto::ByteView payload_of(const proto::Bytes &frame) {
    return proto::ByteView(frame).subspan(proto::kHeaderSize);
}

// Feeds frames to a collector; returns the last step.
CallCollector::Step feed(CallCollector &collector, const std::vector<proto::Bytes> &frames) {
    // The collector keeps its state between calls of this helper, so a test can spread one call
    // over several feeds and look at the pool in between. Feeding stops at the first step that is
    // not "more", and any frames after it are never seen. An empty list returns "more".
    auto step = CallCollector::Step::more;
    for (const auto &frame : frames) {
        // Byte 4 of the header is read as the frame type. This is how the hand-written frame in
        // the bad payload row below gets its type.
        step = collector.add(static_cast<FrameType>(frame[4]), payload_of(frame));
        if (step != CallCollector::Step::more) break;
    }
    return step;
}

proto::Bytes call_frame(std::string_view function, std::vector<proto::Parameter> parameters,
                        std::vector<proto::TableHeader> tables) {
    proto::Bytes frame;
    EXPECT_TRUE(proto::write_call(frame, {function, std::move(parameters), std::move(tables)}));
    return frame;
}
// The index is the table's position in the CALL frame, counted from 0. A chunk need not end at a
// line boundary.
proto::Bytes chunk_frame(std::uint32_t index, std::string_view bytes) {
    proto::Bytes frame;
    EXPECT_TRUE(proto::write_table_data(
        frame, index, proto::ByteView(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size())));
    return frame;
}
proto::Bytes end_frame() {
    proto::Bytes frame;
    proto::write_empty(frame, FrameType::call_end);
    return frame;
}

TEST(CallCollector, GathersTablesAcrossChunks) {
    CallCollector collector(1000);
    // T announces 4 x 3 = 12 bytes, which arrive as 6, 4 and 2, so chunks cut across its lines. E
    // announces 2 x 0 = 0 bytes and is complete without any chunk.
    const auto step =
        feed(collector, {call_frame("NYM_ECHO", {{"P", 0, "v"}}, {{"T", 0, 4, 3}, {"E", 0, 2, 0}}),
                         chunk_frame(0, "abcdef"), chunk_frame(0, std::string("gh\0\xff", 4)),
                         chunk_frame(0, "ij"), end_frame()});
    ASSERT_EQ(step, CallCollector::Step::complete) << collector.reason();
    const auto call = collector.take();
    EXPECT_EQ(call.function, "NYM_ECHO");
    ASSERT_EQ(call.parameters.size(), 1u);
    EXPECT_EQ(call.parameters[0].value, "v");
    ASSERT_EQ(call.tables.size(), 2u);
    // The length is given explicitly because the literal holds a NUL, at which a plain C string
    // would end.
    EXPECT_EQ(call.tables[0].bytes, std::string("abcdefgh\0\xffij", 12));
    EXPECT_FALSE(call.tables_dropped);
    // Ready for the next call on the same connection.
    EXPECT_EQ(feed(collector, {call_frame("X", {}, {}), end_frame()}), CallCollector::Step::complete);
}

TEST(CallCollector, RejectsFramesOutOfPlace) {
    struct BadCase {
        const char *name;
        std::vector<proto::Bytes> frames;
        const char *reason;
    };
    // Too many bytes show at once: T announces 2 x 1 = 2 and the chunk brings 3. Too few can only
    // show at CALL_END, here with 3 of 2 x 2 = 4 bytes, since until then another chunk could still
    // come.
    const BadCase cases[] = {
        {"data before call", {chunk_frame(0, "ab")}, "TABLE_DATA outside a call"},
        {"end before call", {end_frame()}, "CALL_END outside a call"},
        {"call in call", {call_frame("F", {}, {}), call_frame("F", {}, {})}, "CALL inside a call"},
        {"unknown table",
         {call_frame("F", {}, {{"T", 0, 2, 1}}), chunk_frame(1, "ab")},
         "TABLE_DATA for a table"},
        {"too many bytes",
         {call_frame("F", {}, {{"T", 0, 2, 1}}), chunk_frame(0, "abc")},
         "table T got more bytes"},
        {"too few bytes",
         {call_frame("F", {}, {{"T", 0, 2, 2}}), chunk_frame(0, "abc"), end_frame()},
         "table T got fewer bytes"},
        {"bad call payload", {{0, 0, 0, 0, 8, 0, 0, 0}}, "short payload"},
    };
    for (const auto &c : cases) {
        // Each row needs a fresh collector, because the frames of the row before may have left a
        // call open.
        CallCollector collector(1000);
        EXPECT_EQ(feed(collector, c.frames), CallCollector::Step::bad) << c.name;
        EXPECT_NE(collector.reason().find(c.reason), std::string::npos)
            << c.name << ": " << collector.reason();
    }
    CallCollector collector(1000);
    // A frame type that has no part in sending a call is bad whatever its payload.
    EXPECT_EQ(collector.add(FrameType::reply, {}), CallCollector::Step::bad);
}

TEST(CallCollector, DropsTablesOverTheLimitButChecksThem) {
    CallCollector collector(5);
    // The table has 3 x 2 = 6 bytes against a limit of 5: "abc" fits and "def" passes it. The call
    // still ends as complete and not as bad, so the caller gets a reply with the reason instead of
    // a protocol error.
    ASSERT_EQ(feed(collector, {call_frame("NYM_ECHO", {}, {{"T", 0, 3, 2}}), chunk_frame(0, "abc"),
                               chunk_frame(0, "def"), end_frame()}),
              CallCollector::Step::complete);
    const auto call = collector.take();
    EXPECT_TRUE(call.tables_dropped);
    // The first chunk, which was within the limit, is gone too: a dropped call keeps no part of
    // its tables.
    EXPECT_TRUE(call.tables[0].bytes.empty());
    const auto reply = run_builtin(call, {});
    EXPECT_EQ(reply.outcome, proto::Outcome::failure);
    EXPECT_EQ(reply.key, "NYM_ERROR_LIMIT");
}

// Two connections' calls against one pool of 10 bytes: the second call's
// chunk that would pass the total drops its bytes (those it held given back
// at once) and its echo fails naming max_builtin_total_bytes; the first
// call's bytes stay held until its reply goes.
TEST(CallCollector, CallsPastThePoolsTotalAreDroppedAndTheirBytesGivenBack) {
    auto pool = std::make_shared<BuiltinPool>(10);
    // Each collector's own limit of 1000 is far above what the calls bring, so only the shared
    // total can cause a drop here.
    CallCollector first(1000, pool), second(1000, pool);
    ASSERT_EQ(feed(first, {call_frame("NYM_ECHO", {}, {{"T", 0, 3, 2}}), chunk_frame(0, "abc")}),
              CallCollector::Step::more);
    ASSERT_EQ(feed(second, {call_frame("NYM_ECHO", {}, {{"U", 0, 2, 3}}), chunk_frame(0, "gh")}),
              CallCollector::Step::more);
    // 3 bytes of the first call and 2 of the second.
    EXPECT_EQ(pool->held(), 5u);
    // 8 bytes, then 10: the total exactly; the second's last 2 pass it.
    ASSERT_EQ(feed(first, {chunk_frame(0, "def"), end_frame()}), CallCollector::Step::complete);
    ASSERT_EQ(feed(second, {chunk_frame(0, "ij")}), CallCollector::Step::more);
    EXPECT_EQ(pool->held(), 10u);
    // These 2 bytes would make 12 against a total of 10. The whole second call is dropped and its
    // 4 held bytes leave the pool, but it still runs to completion so that it can be answered.
    ASSERT_EQ(feed(second, {chunk_frame(0, "kl"), end_frame()}), CallCollector::Step::complete);
    EXPECT_EQ(pool->held(), 6u);  // the second's 4 bytes given back

    auto refused = run_builtin(second.take(), {});
    EXPECT_EQ(refused.outcome, proto::Outcome::failure);
    EXPECT_EQ(refused.key, "NYM_ERROR_LIMIT");
    EXPECT_NE(refused.message.find("max_builtin_total_bytes"), std::string::npos) << refused.message;

    // The call is a temporary and is gone after this line, yet the pool still counts 6 bytes
    // below: the hold passes with the bytes from the collector to the call and on to the reply.
    auto echoed = run_builtin(first.take(), {});
    EXPECT_EQ(echoed.outcome, proto::Outcome::ok);
    EXPECT_EQ(echoed.tables[0].bytes, "abcdef");
    EXPECT_EQ(pool->held(), 6u);  // held by the reply until it is sent
    // Replacing the reply destroys what it held, and that gives the bytes back to the pool.
    echoed = BuiltinReply{};
    EXPECT_EQ(pool->held(), 0u);

    // A lower limit (a reload) counts for the next bytes.
    pool->set_limit(3);
    // 4 x 1 = 4 bytes pass the new total of 3, so they are never held. The collector is used again
    // after its take, as on a connection that makes several calls.
    ASSERT_EQ(
        feed(first, {call_frame("NYM_ECHO", {}, {{"T", 0, 4, 1}}), chunk_frame(0, "abcd"), end_frame()}),
        CallCollector::Step::complete);
    // This flag tells a drop for the shared total from one for the limit of a single call.
    EXPECT_TRUE(first.take().dropped_for_total);
    EXPECT_EQ(pool->held(), 0u);
}

// Passed to run_builtin as a function, not as a finished list. The two numbers of each program
// become the last two columns of the PROGRAMS table.
ProgramListing two_programs() {
    return {{"FILER", {1, 2}}, {"ZQ", {0, 1}}};
}

TEST(Builtins, EchoReturnsParametersAndTablesUnchanged) {
    // The 3 x 2 = 6 bytes include a NUL, a newline, a byte above ASCII and a trailing space, so an
    // echo that trimmed or converted text would fail.
    BuiltinCall call{"NYM_ECHO", {{"P", 0, "x y"}}, {{"T", 0, 3, 2, std::string("a\0\nb\xff ", 6)}}, false};
    const auto reply = run_builtin(call, two_programs);
    EXPECT_EQ(reply.outcome, proto::Outcome::ok);
    ASSERT_EQ(reply.tables.size(), 1u);
    EXPECT_EQ(reply.tables[0].bytes, call.tables[0].bytes);
    EXPECT_EQ(reply.tables[0].lines, 2u);
    ASSERT_EQ(reply.parameters.size(), 1u);
    EXPECT_EQ(reply.parameters[0].value, "x y");
}

TEST(Builtins, RaiseNamesTheExceptionOrFails) {
    struct RaiseCase {
        std::vector<OwnedParameter> parameters;
        proto::Outcome outcome;
        const char *key;
    };
    // The parameter is found by name and not by position, and its trailing spaces are cut off. A
    // missing name, one of blanks only and one of 256 characters are all argument failures, not
    // exceptions.
    const RaiseCase cases[] = {
        {{{"EXCEPTION", 0, "NOT_FOUND   "}}, proto::Outcome::exception, "NOT_FOUND"},
        {{{"OTHER", 0, "X"}, {"EXCEPTION", 0, "E1"}}, proto::Outcome::exception, "E1"},
        {{}, proto::Outcome::failure, "NYM_ERROR_ARGUMENT"},
        {{{"EXCEPTION", 0, "    "}}, proto::Outcome::failure, "NYM_ERROR_ARGUMENT"},
        {{{"EXCEPTION", 0, std::string(256, 'E')}}, proto::Outcome::failure, "NYM_ERROR_ARGUMENT"},
    };
    for (const auto &c : cases) {
        const auto reply = run_builtin({"NYM_RAISE", c.parameters, {}, false}, two_programs);
        EXPECT_EQ(reply.outcome, c.outcome);
        EXPECT_EQ(reply.key, c.key);
        EXPECT_TRUE(reply.tables.empty());
    }
}

TEST(Builtins, ListProgramsGivesOneLinePerProgram) {
    const auto reply = run_builtin({"NYM_LIST_PROGRAMS", {}, {}, false}, two_programs);
    ASSERT_EQ(reply.tables.size(), 1u);
    const auto &table = reply.tables[0];
    EXPECT_EQ(table.name, "PROGRAMS");
    EXPECT_EQ(table.width, kProgramsLineWidth);
    EXPECT_EQ(table.lines, 2u);
    // Each line is 84 bytes: the name padded to 64 (5 + 59 for FILER, 2 + 62 for ZQ), then two
    // numbers right-aligned in 10 each. Lines follow each other without a separator.
    EXPECT_EQ(table.bytes, std::string("FILER") + std::string(59, ' ') + "         1         2" + "ZQ" +
                               std::string(62, ' ') + "         0         1");
}

TEST(Builtins, ListProgramsFitsTheCallersWidth) {
    BuiltinCall call{"NYM_LIST_PROGRAMS", {}, {{"PROGRAMS", 0, 8, 0, {}}}, false};
    const auto narrow = run_builtin(call, two_programs);
    // With a width of 8 each line keeps its first 8 bytes, which is part of the padded name, and
    // the numbers are cut away. The caller announced 0 lines and still gets both programs, so only
    // its width counts.
    EXPECT_EQ(narrow.tables[0].bytes, "FILER   ZQ      ");
    call.tables[0].width = 2000000000;  // too wide to honour: the gateway's own width
    EXPECT_EQ(run_builtin(call, two_programs).tables[0].width, kProgramsLineWidth);
}

TEST(Builtins, UnknownFunctionIsASystemException) {
    // An unknown name is told apart from a built-in function that failed: the outcome is a system
    // exception, and the message repeats the name that was called.
    const auto reply = run_builtin({"ZQEL_WRITE_FILE", {}, {}, false}, two_programs);
    EXPECT_EQ(reply.outcome, proto::Outcome::system_exception);
    EXPECT_EQ(reply.key, "FUNCTION_NOT_FOUND");
    EXPECT_NE(reply.message.find("ZQEL_WRITE_FILE"), std::string::npos);
}

}  // namespace
}  // namespace nym::gw
