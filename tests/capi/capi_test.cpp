// The operations that a program of its own builds on: opening by
// destination name, registering beside the program's own options, raising a
// named exception from a handler, handlers with a context. This test process
// is caller and server at once, through a real nymgw.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/nym_network.h"
#include "library_server.h"
#include "nym.h"

namespace {

// Buffer size offered for each received WHO value. The contexts are 9 characters long, and
// ParameterList::value cuts off the filling behind them.
constexpr std::size_t kValueSize = 300;

// Z_RAISE: raises the exception named by NAME with the text of TEXT.
int32_t raise_from_parameters(ConnectionHandle handle) {
    // 5000 bytes hold the longest text a test sends, so the cut to 127 characters that the caller
    // sees is not made here.
    ParameterList in({"NAME", "TEXT"}, 5000);
    // 9 is unlike the code 1 expected after a refused NymRaise, so a failed receive cannot pass
    // for a refused name.
    if (NymGetData(handle, in.entries(), nullptr) != 0) return 9;
    // The result of NymRaise becomes the handler's own: when the name is refused it is not 0, and
    // the caller gets a failed function instead of an exception.
    return NymRaise(handle, in.value(0).c_str(), in.value(1).c_str());
}

// What Z_TWICE and Z_ANSWERED saw of their second answers.
std::atomic<int32_t> g_second_raise{-1};
std::atomic<int32_t> g_send_after_raise{-1};
std::atomic<int32_t> g_raise_after_send{-1};

// Returns the result of the first raise only. The results of the later answers go to the globals,
// because they must not change what the caller gets.
int32_t raise_twice(ConnectionHandle handle) {
    const int32_t first = NymRaise(handle, "Z_FIRST", "the first answer");
    g_second_raise = NymRaise(handle, "Z_SECOND", "too late");
    g_send_after_raise = NymSendData(handle, nullptr, nullptr);
    return first;
}

// Z_DESTROY: tries to free the table that NymGetData delivered.
std::atomic<int32_t> g_destroy_delivered{-1};
// Starts at -1, which is no line count, so the expected 2 can only come from a handler that ran.
std::atomic<int32_t> g_count_delivered{-1};

// Returns 0 without sending an answer of its own; the caller still expects NYM_CALL_OK.
int32_t destroy_delivered(ConnectionHandle handle) {
    // NymGetData fills in the handle, which starts as 0. The entry with the null name ends the
    // list.
    TableEntry tables[] = {{"LINES", 5, NYM_TYPE_CHAR, 4, 0, 0, nullptr}, {nullptr, 0, 0, 0, 0, 0, nullptr}};
    if (NymGetData(handle, nullptr, tables) != 0 || tables[0].handle == 0) return 9;
    g_destroy_delivered = ItDestroy(tables[0].handle);
    // Counting after the attempt to free shows that the handle still leads to the lines.
    g_count_delivered = ItCount(tables[0].handle);
    return 0;
}

// Returns 0 whatever the late raise gives, so the caller sees the answer already sent and only the
// global shows the refusal.
int32_t raise_after_answer(ConnectionHandle handle) {
    if (NymSendData(handle, nullptr, nullptr) != 0) return 9;
    g_raise_after_send = NymRaise(handle, "Z_LATE", "after the answer");
    return 0;
}

// One handler for several functions: the context names the function.
int32_t answer_with_context(ConnectionHandle handle, void *context) {
    const std::string who = static_cast<const char *>(context);
    // The entries point into this object, so it has to live until NymSendData has returned.
    ParameterList out({{"WHO", who}});
    return NymSendData(handle, out.entries(), nullptr);
}

// The library gets the address of these arrays, not a copy made here. They have static storage, so
// the address stays valid for every later call.
const char kContextA[] = "context A";
const char kContextB[] = "context B";

// SetUp runs this before each test of the fixture. When several run in one process the same names
// are installed again, and that must give 0 too.
void install_functions() {
    ASSERT_EQ(NymInstallFunction("Z_RAISE", raise_from_parameters, "raises NAME with TEXT"), 0);
    ASSERT_EQ(NymInstallFunction("Z_TWICE", raise_twice, "raises twice"), 0);
    ASSERT_EQ(NymInstallFunction("Z_ANSWERED", raise_after_answer, "answers, then raises"), 0);
    ASSERT_EQ(NymInstallFunction("Z_DESTROY", destroy_delivered, "frees what it was given"), 0);
    // The context parameter is not const, hence the cast; the handler only reads the text.
    ASSERT_EQ(NymInstallFunctionContext("Z_CTX_A", answer_with_context, const_cast<char *>(kContextA), "A"),
              0);
    ASSERT_EQ(NymInstallFunctionContext("Z_CTX_B", answer_with_context, const_cast<char *>(kContextB), "B"),
              0);
}

// A network with one in-process server registered under FILER, serving.
class ServedNetwork : public ::testing::Test {
protected:
    // The order matters: NYM_INI must name this network's file before anything looks up a
    // destination, and the server must be registered before the caller opens a connection to it.
    // An ASSERT that fails here skips the test body, but TearDown still runs.
    void SetUp() override {
        install_functions();
        ASSERT_EQ(::setenv("NYM_INI", net_.path("zolnym.ini").c_str(), 1), 0);
        server_ = std::make_unique<LibraryServer>(NymAcceptLenient,
                                                  registration_args(NymNetwork::kFilerDestination));
        ASSERT_NE(server_->handle(), 0) << last_error_text();
        server_->serve();
        caller_ = NymOpenDestination(NymNetwork::kFilerDestination);
        ASSERT_NE(caller_, 0) << last_error_text();
    }
    // Stopping the gateway is what ends the server's dispatch loop. It has to come before the
    // reset, whose destructor joins the serving thread and would otherwise wait for a loop that
    // nothing ends.
    void TearDown() override {
        if (caller_ != 0) NymClose(caller_);
        net_.stop_gateway();
        server_.reset();
        ::unsetenv("NYM_INI");
    }

    NymNetwork net_{"capi"};
    std::unique_ptr<LibraryServer> server_;
    // 0 means not opened, so TearDown closes nothing when SetUp stopped early.
    ConnectionHandle caller_ = 0;
};

// Z_RAISE raises whatever name and text it is sent, so each case steers the server from the
// caller's side. All cases share one connection, which therefore has to survive both exceptions
// and failed handlers.
TEST_F(ServedNetwork, RaisedExceptionReachesTheCallerWithItsNameAndMessage) {
    // 255 characters is the longest name accepted: the last case adds one more and expects the
    // handler to fail.
    const std::string longest_name(255, 'N');
    const std::string long_text(5000, 'm');
    const struct {
        const char *what;
        std::string name;
        std::string text;
        int32_t result;
        std::string internal;  // the caller's last-error internal field: the server's message
    } cases[] = {
        {"plain", "Z_NOT_FOUND", "no order 4711", NYM_CALL_EXCEPTION, "no order 4711"},
        {"no message", "Z_EMPTY", "", NYM_CALL_EXCEPTION, ""},
        {"longest name", longest_name, "x", NYM_CALL_EXCEPTION, "x"},
        {"long message, cut to the record", "Z_LONG", long_text, NYM_CALL_EXCEPTION, std::string(127, 'm')},
        {"empty name: the handler fails", "", "text", NYM_CALL_FAILURE, ""},
        {"name too long: the handler fails", longest_name + "N", "text", NYM_CALL_FAILURE, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParameterList out({{"NAME", c.name}, {"TEXT", c.text}});
        // Set back to null for each case, so that a name left from the case before cannot satisfy
        // the checks.
        const char *exception = nullptr;
        const int32_t result =
            NymCallReceive(caller_, "Z_RAISE", out.entries(), nullptr, nullptr, &exception);
        ASSERT_EQ(result, c.result) << last_error_text();
        const ErrorInfo info = last_error();
        EXPECT_STREQ(info.status, "NymCallReceive");
        if (c.result == NYM_CALL_EXCEPTION) {
            // Must stop the test here, since building a std::string from a null pointer is
            // undefined.
            ASSERT_NE(exception, nullptr);
            EXPECT_EQ(std::string(exception), c.name);
            EXPECT_STREQ(info.key, "NYM_ERROR_EXCEPTION");
            // The message is cut to 255 characters. With the longest name it would have 10 + 255 +
            // 11 = 276, so the tail " in Z_RAISE" and the last 10 characters of the name are lost.
            EXPECT_EQ(std::string(info.message), ("exception " + c.name + " in Z_RAISE").substr(0, 255));
            EXPECT_EQ(std::string(info.internal), c.internal);
        } else {
            // NymRaise refused the name; the handler returned its result.
            EXPECT_EQ(std::string(info.message), "function Z_RAISE failed with code 1");
        }
    }
    // The connection goes on serving after exceptions.
    ParameterList in({"WHO"}, kValueSize);
    EXPECT_EQ(NymCallReceive(caller_, "Z_CTX_A", nullptr, in.entries(), nullptr, nullptr), NYM_CALL_OK);
}

// The caller's result shows which answer won, and the values stored by the handlers show that the
// later ones were refused.
TEST_F(ServedNetwork, OnlyTheFirstAnswerOfACallCounts) {
    const char *exception = nullptr;
    EXPECT_EQ(NymCallReceive(caller_, "Z_TWICE", nullptr, nullptr, nullptr, &exception), NYM_CALL_EXCEPTION);
    ASSERT_NE(exception, nullptr);
    EXPECT_STREQ(exception, "Z_FIRST");
    EXPECT_NE(g_second_raise.load(), 0);
    EXPECT_NE(g_send_after_raise.load(), 0);

    // No place for an exception name is given here, as a plain answer is expected.
    EXPECT_EQ(NymCallReceive(caller_, "Z_ANSWERED", nullptr, nullptr, nullptr, nullptr), NYM_CALL_OK)
        << last_error_text();
    EXPECT_NE(g_raise_after_send.load(), 0);
}

// The tables a handler is given are the library's: freeing one is refused,
// so the handle cannot be issued again while the library still frees it.
TEST_F(ServedNetwork, DeliveredTablesCannotBeDestroyedByTheHandler) {
    // The width of 4 matches the table entries on both sides. The test owns this table and frees
    // it at the end.
    const TableHandle mine = ItCreate("LINES", 4, 0, 0);
    ASSERT_NE(mine, 0);
    // Each copy fills a line exactly: 4 bytes, with no terminating null character.
    std::memcpy(ItAppLine(mine), "abcd", 4);
    std::memcpy(ItAppLine(mine), "efgh", 4);
    TableEntry tables[] = {{"LINES", 5, NYM_TYPE_CHAR, 4, mine, 0, nullptr},
                           {nullptr, 0, 0, 0, 0, 0, nullptr}};
    ASSERT_EQ(NymCallReceive(caller_, "Z_DESTROY", nullptr, nullptr, tables, nullptr), NYM_CALL_OK)
        << last_error_text();
    // The refusal must leave the delivered table usable, with both lines still counted in the
    // handler. The caller's own table also keeps its 2 lines and, unlike the delivered one, can be
    // freed by its creator.
    EXPECT_NE(g_destroy_delivered.load(), 0);
    EXPECT_EQ(g_count_delivered.load(), 2);
    EXPECT_EQ(ItCount(mine), 2);
    EXPECT_EQ(ItDestroy(mine), 0);
}

TEST_F(ServedNetwork, ContextHandlersGetTheirOwnContextBack) {
    // Both functions share one handler, so only the context can make the answers differ.
    for (const auto &[function, who] : {std::pair{"Z_CTX_A", kContextA}, std::pair{"Z_CTX_B", kContextB}}) {
        ParameterList in({"WHO"}, kValueSize);
        ASSERT_EQ(NymCallReceive(caller_, function, nullptr, in.entries(), nullptr, nullptr), NYM_CALL_OK)
            << last_error_text();
        EXPECT_EQ(in.value(0), who);
    }
}

// Two refusals are told apart: a handle that is no server's gives the handle key, while a
// registered server with no call in progress gives the argument key.
TEST_F(ServedNetwork, RaiseOutsideAServedCallIsRefused) {
    // A second registration of this thread's own that is not dispatching.
    LibraryServer idle(NymAccept, registration_args(NymNetwork::kFilerDestination));
    ASSERT_NE(idle.handle(), 0) << last_error_text();
    const struct {
        const char *what;
        ConnectionHandle handle;
        const char *key;
    } cases[] = {
        {"no handle", 0, "NYM_ERROR_HANDLE"},
        {"unknown handle", 424242, "NYM_ERROR_HANDLE"},
        {"a caller's connection", caller_, "NYM_ERROR_HANDLE"},
        {"a server not serving", idle.handle(), "NYM_ERROR_ARGUMENT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(NymRaise(c.handle, "Z_NOWHERE", "text"), 0);
        // The record is read twice after one failure, so reading it must not clear it.
        EXPECT_STREQ(last_error().key, c.key);
        EXPECT_STREQ(last_error().status, "NymRaise");
    }
}

// The test starts no LibraryServer, so even a destination found in the file cannot be opened. The
// keys separate a bad argument, an unknown name and a known name without a server.
TEST(OpenDestination, OpensByNameAloneAndRefusesWhatItCannotOpen) {
    NymNetwork net("capi-open");
    ASSERT_EQ(::setenv("NYM_INI", net.path("zolnym.ini").c_str(), 1), 0);
    const struct {
        const char *what;
        const char *destination;
        const char *key;
    } cases[] = {
        {"null", nullptr, "NYM_ERROR_ARGUMENT"},
        {"empty", "", "NYM_ERROR_ARGUMENT"},
        {"not in the file", "NO_SUCH_DESTINATION", "NYM_ERROR_CONFIG"},
        {"nobody registered", NymNetwork::kNobodyDestination, "NYM_ERROR_NOT_REGISTERED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NymOpenDestination(c.destination), 0);
        EXPECT_STREQ(last_error().key, c.key) << last_error_text();
        EXPECT_STREQ(last_error().status, "NymOpenDestination");
    }
    ::unsetenv("NYM_INI");
}

// Each argument list goes to both functions. NymAcceptLenient skips options it does not know but
// still reports errors in its own, while NymAccept refuses every list here.
TEST(AcceptLenient, LeavesTheProgramsOwnOptionsAloneAndStillChecksItsOwn) {
    NymNetwork net("capi-accept");
    ASSERT_EQ(::setenv("NYM_INI", net.path("zolnym.ini").c_str(), 1), 0);
    const std::string filer = NymNetwork::kFilerDestination;
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *lenient_refusal;  // null: NymAcceptLenient registers
        const char *refusal;          // NymAccept's
    } cases[] = {
        {"the program's options among the library's",
         {"server", "--verbose", "-D", filer, "-q", "input.txt"},
         nullptr,
         "unknown argument '--verbose'"},
        {"the program's options after the library's",
         {"server", "-D", filer, "--port=7"},
         nullptr,
         "unknown argument '--port=7'"},
        {"a known option without its value",
         {"server", "--verbose", "-D"},
         "option -D needs a value",
         "option -D needs a value"},
        {"no program ID", {"server", "--verbose"}, "no program ID given", "unknown argument '--verbose'"},
        {"an unknown destination",
         {"server", "-D", "NO_SUCH_DESTINATION", "--verbose"},
         "NO_SUCH_DESTINATION",
         "unknown argument '--verbose'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The argument vector needs writable characters, so it points into a copy. The copy must
        // not grow or be reassigned while those pointers are in use.
        std::vector<std::string> args = c.args;
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Kept to detect reordering, which some option parsers do to the vector they are given.
        const std::vector<char *> pointers = argv;

        const ConnectionHandle lenient = NymAcceptLenient(argv.data());
        // Taken at once, before a later library call can replace the record.
        const std::string lenient_error = last_error_text();
        EXPECT_EQ(lenient != 0, c.lenient_refusal == nullptr) << lenient_error;
        if (c.lenient_refusal != nullptr) {
            EXPECT_NE(lenient_error.find(c.lenient_refusal), std::string::npos) << lenient_error;
            EXPECT_STREQ(last_error().status, "NymAcceptLenient");
        }
        if (lenient != 0) {
            EXPECT_EQ(NymClose(lenient), 0);
        }
        // The vector is left as it was: the program reads its options after.
        EXPECT_EQ(argv, pointers);
        // Equal pointers show only that the order was kept; comparing the strings shows that no
        // character was changed in place.
        EXPECT_EQ(args, c.args);

        // The expected texts also fix the order of the checks: a missing value is reported before
        // an unknown argument, even one standing earlier, and an unknown argument before a missing
        // program ID or an unknown destination.
        EXPECT_EQ(NymAccept(argv.data()), 0);
        EXPECT_NE(last_error_text().find(c.refusal), std::string::npos) << last_error_text();
    }
    ::unsetenv("NYM_INI");
}

// The context is null and the text the same in every case, so only the name and the handler vary.
TEST(InstallFunctionContext, RefusesWhatNymInstallFunctionRefuses) {
    const std::string too_long(256, 'F');
    const struct {
        const char *what;
        const char *name;
        FunctionHandlerContext handler;
    } cases[] = {
        {"no name", nullptr, answer_with_context},
        {"empty name", "", answer_with_context},
        {"no handler", "Z_NO_HANDLER", nullptr},
        {"name too long", too_long.c_str(), answer_with_context},
        {"the library's own function", "NYM_FUNCTION_DOCS", answer_with_context},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(NymInstallFunctionContext(c.name, c.handler, nullptr, "doc"), 0);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_ARGUMENT");
        EXPECT_STREQ(last_error().status, "NymInstallFunctionContext");
    }
}

}  // namespace
