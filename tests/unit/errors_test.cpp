// The last-error record and the error handler.
#include "errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arg_vector.h"
#include "nym.h"

namespace {

// Which field a case writes, with its size in ErrorInfo.
enum class Field { key, status, message, internal };

// Checks the last-error record and the rules for calling the error handler. The LastError tests
// write through nym::set_last_error and read back through NymLastError, using the Field helpers to
// run the same checks on each text field. The HandlerPolicy tests install recording_handler, which
// appends to g_calls, and compare that list with the calls that should have got through. The
// handler and these globals are shared state, so the fixture resets them around each test.
std::size_t field_size(Field f) {
    switch (f) {
        case Field::key:
            return sizeof(ErrorInfo::key);
        case Field::status:
            return sizeof(ErrorInfo::status);
        case Field::message:
            return sizeof(ErrorInfo::message);
        case Field::internal:
            return sizeof(ErrorInfo::internal);
    }
    return 0;
}

// The result points into info, which must outlive it.
const char *field_of(const ErrorInfo &info, Field f) {
    switch (f) {
        case Field::key:
            return info.key;
        case Field::status:
            return info.status;
        case Field::message:
            return info.message;
        case Field::internal:
            return info.internal;
    }
    return nullptr;
}

// Passes an empty text for the other three fields, so the caller can check that a long text does
// not spill into them.
void set_field(Field f, const std::string &text) {
    nym::set_last_error(f == Field::key ? text : "", f == Field::status ? text : "",
                        f == Field::message ? text : "", f == Field::internal ? text : "");
}

// A text of n characters that shows where it was cut.
std::string counted_text(std::size_t n) {
    std::string t;
    // The letters repeat after 26, so 28 characters end in "zab" and a text cut at the wrong place
    // rarely matches.
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('a' + i % 26);
    return t;
}

TEST(LastError, EveryFieldIsCutToFitAndTerminated) {
    for (Field f : {Field::key, Field::status, Field::message, Field::internal}) {
        const std::size_t room = field_size(f) - 1;  // characters that fit
        // The lengths straddle the limit: room is the longest text kept whole, and room + 1 is the
        // first to lose a character.
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, room - 1, room, room + 1, room + 1000}) {
            SCOPED_TRACE(testing::Message() << "field " << static_cast<int>(f) << " length " << length);
            set_field(f, counted_text(length));
            ErrorInfo info;
            // The fill is not zero, so a missing terminator or an unwritten field shows up as
            // stray X characters.
            std::memset(&info, 'X', sizeof info);  // nymfiler does not clear it
            ASSERT_EQ(NymLastError(&info), 0);
            EXPECT_EQ(std::string(field_of(info, f)), counted_text(std::min(length, room)));
            for (Field other : {Field::key, Field::status, Field::message, Field::internal}) {
                if (other != f) {
                    EXPECT_STREQ(field_of(info, other), "");
                }
            }
        }
    }
}

TEST(LastError, FillsAllFourFieldsAndStaysUntilReplaced) {
    nym::set_last_error("NYM_ERROR_FILE", "NymFileArgv", "argument file x: cannot open", "errno 2");
    ErrorInfo first;
    ErrorInfo second;
    std::memset(&first, 'X', sizeof first);
    ASSERT_EQ(NymLastError(&first), 0);
    ASSERT_EQ(NymLastError(&second), 0);  // reading does not consume it
    for (const ErrorInfo *info : {&first, &second}) {
        EXPECT_STREQ(info->key, "NYM_ERROR_FILE");
        EXPECT_STREQ(info->status, "NymFileArgv");
        EXPECT_STREQ(info->message, "argument file x: cannot open");
        EXPECT_STREQ(info->internal, "errno 2");
    }
    // Clearing leaves four empty texts, and reading them still succeeds with 0.
    nym::clear_last_error();
    std::memset(&first, 'X', sizeof first);
    ASSERT_EQ(NymLastError(&first), 0);
    EXPECT_STREQ(first.key, "");
    EXPECT_STREQ(first.status, "");
    EXPECT_STREQ(first.message, "");
    EXPECT_STREQ(first.internal, "");
    // With no record to fill, the call reports failure.
    EXPECT_EQ(NymLastError(nullptr), 1);
}

TEST(LastError, TextsWithNulBytesStopAtTheFirst) {
    // The explicit length 5 carries the bytes after the NUL into the call; a plain literal would
    // end at "AB".
    nym::set_last_error(std::string_view("AB\0CD", 5), "", "");
    ErrorInfo info;
    NymLastError(&info);
    EXPECT_STREQ(info.key, "AB");
}

// The handler tests record what the handler saw.
std::vector<std::string> g_calls;
// When true, recording_handler calls back into nym::call_error_handler.
bool g_reenter = false;

// Records the text before calling back, so a nested run would leave a second entry in g_calls.
void recording_handler(const char *text) {
    g_calls.emplace_back(text != nullptr ? text : "<null>");
    // A handler that calls back into the library (nymcall's report calls
    // NymLastError and NymClose) must not start the handler again.
    if (g_reenter) nym::call_error_handler("inner");
}

class HandlerPolicy : public testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_reenter = false;
    }
    // Removes the handler, which would otherwise stay installed for later tests in the same
    // process.
    void TearDown() override { NymEnvironment(nullptr); }
};

// Of the four calls only "NymAbort" falls while a handler is installed. A record with a null
// handler and a null record both remove it.
TEST_F(HandlerPolicy, CalledOnlyOnceInstalledAndNotAfterRemoval) {
    nym::call_error_handler("before");
    LibraryEnvironment environment{recording_handler, nullptr};
    EXPECT_EQ(NymEnvironment(&environment), 0);
    nym::call_error_handler("NymAbort");
    LibraryEnvironment none{nullptr, nullptr};
    NymEnvironment(&none);
    nym::call_error_handler("after null handler");
    NymEnvironment(&environment);
    NymEnvironment(nullptr);
    nym::call_error_handler("after null record");
    EXPECT_EQ(g_calls, std::vector<std::string>{"NymAbort"});
}

TEST_F(HandlerPolicy, NeverReentered) {
    LibraryEnvironment environment{recording_handler, nullptr};
    NymEnvironment(&environment);
    g_reenter = true;
    // The handler records "outer" and then calls with "inner", which must be dropped.
    nym::call_error_handler("outer");
    g_reenter = false;
    nym::call_error_handler("next");  // the guard is released afterwards
    EXPECT_EQ(g_calls, (std::vector<std::string>{"outer", "next"}));
}

// These functions report failure through a result of 1, a zero handle or a null pointer, and the
// handler must stay silent.
TEST_F(HandlerPolicy, NotCalledForFailuresReportedByResult) {
    LibraryEnvironment environment{recording_handler, nullptr};
    NymEnvironment(&environment);
    // Holds two failures, a file that cannot be opened and a trailing "-o" without a value.
    ArgVector file_args{"prog", "-i", "/nonexistent/nym-args", "-o"};
    int argc = file_args.count();
    char **argv = file_args.data();
    EXPECT_EQ(NymFileArgv(&argc, &argv), 1);
    ArgVector conn_args{"prog", "-u"};
    ConnectionOptions options{};
    EXPECT_EQ(NymConnArgv(conn_args.data(), &options, nullptr, nullptr), 1);
    EXPECT_EQ(ItCreate("T", 0, 0, 0), 0);
    EXPECT_EQ(ItAppLine(0), nullptr);
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
