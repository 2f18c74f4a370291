// What a C program can get wrong, found by the library instead of passing
// silently: a handle of the wrong kind, a zeroed options record, a bad
// import list; and what it keeps or gives whole: exception names (the last
// few), the whole texts of the last error, a handler's failure message.
// This test process is caller and server at once, through a real nymgw.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/nym_network.h"
#include "library_server.h"
#include "nym.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (its allocator interface, of
// which gcc ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define NYM_TEST_ASAN 1
#endif

namespace {

// Calls of Z_COUNT that reached its handler.
std::atomic<int> g_counted{0};

int32_t count_call(ConnectionHandle handle) {
    ++g_counted;
    return NymSendData(handle, nullptr, nullptr);
}

// Z_RAISE_NAME: raises the exception named by NAME, with TEXT.
int32_t raise_named(ConnectionHandle handle) {
    ParameterList in({"NAME", "TEXT"}, 5000);
    if (NymGetData(handle, in.entries(), nullptr) != 0) return 9;
    return NymRaise(handle, in.value(0).c_str(), in.value(1).c_str());
}

// Z_FAIL: fails the call with TEXT as its message.
int32_t fail_with_text(ConnectionHandle handle) {
    ParameterList in({"TEXT"}, 5000);
    if (NymGetData(handle, in.entries(), nullptr) != 0) return 9;
    return NymFail(handle, in.value(0).c_str());
}

// Bytes the process's allocator has handed out and not got back.
std::size_t allocated_bytes() {
#ifdef NYM_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::string whole_text(int32_t field) {
    const int32_t length = NymLastErrorText(field, nullptr, 0);
    if (length < 0) return "<none>";
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    EXPECT_EQ(NymLastErrorText(field, text.data(), length + 1), length);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

class MisuseNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(NymInstallFunction("Z_COUNT", count_call, "counts"), 0);
        ASSERT_EQ(NymInstallFunction("Z_RAISE_NAME", raise_named, "raises NAME"), 0);
        ASSERT_EQ(NymInstallFunction("Z_FAIL", fail_with_text, "fails with TEXT"), 0);
        ASSERT_EQ(::setenv("NYM_INI", net_.path("zolnym.ini").c_str(), 1), 0);
        server_ =
            std::make_unique<LibraryServer>(NymAccept, registration_args(NymNetwork::kFilerDestination));
        ASSERT_NE(server_->handle(), 0) << last_error_text();
        server_->serve();
        caller_ = open_zeroed(NymNetwork::kFilerDestination);
        ASSERT_NE(caller_, 0) << last_error_text();
        g_counted = 0;
    }
    void TearDown() override {
        if (caller_ != 0) NymClose(caller_);
        net_.stop_gateway();
        server_.reset();
        ::unsetenv("NYM_INI");
    }

    // The caller's connection, opened from all-zero records: mode 0 used
    // to be "unknown connection mode 0" (documented as a trap).
    static ConnectionHandle open_zeroed(std::string destination) {
        ConnectionOptions options{};  // C: = {0}
        ConnectionSubrecord2 sub2{};
        ConnectionSubrecord4 sub4{};
        char program[] = "program";
        char d[] = "-d";
        char *argv[] = {program, d, destination.data(), nullptr};
        if (NymConnArgv(argv, &options, &sub2, &sub4) != 0) return 0;
        return NymOpen(&options);
    }

    int32_t call(const char *function, ParameterEntry *exports = nullptr, ParameterEntry *imports = nullptr,
                 TableEntry *tables = nullptr, const char **exception = nullptr) {
        return NymCallReceive(caller_, function, exports, imports, tables, exception);
    }

    NymNetwork net_{"capi-misuse"};
    std::unique_ptr<LibraryServer> server_;
    ConnectionHandle caller_ = 0;
};

// Both kinds used to count from 1: connection 1 passed as a table was
// table 1, and the call went through.
TEST_F(MisuseNetwork, AHandleOfTheWrongKindIsAnUnknownHandle) {
    std::vector<TableHandle> tables;
    for (int i = 0; i < 3; ++i) tables.push_back(ItCreate("T", 4, 0, 0));
    const TableHandle table = tables.front();
    ASSERT_NE(table, 0);
    std::memcpy(ItAppLine(table), "abcd", 4);
    for (const ConnectionHandle connection : {caller_, server_->handle()}) {
        SCOPED_TRACE(connection);
        for (const TableHandle t : tables) EXPECT_NE(connection, t);
        EXPECT_EQ(ItCount(connection), -1);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
        EXPECT_EQ(ItLeng(connection), 0);
        EXPECT_EQ(ItGetLine(connection, 1), nullptr);
        EXPECT_EQ(ItAppLine(connection), nullptr);
        EXPECT_NE(ItDestroy(connection), 0);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
        // A connection named as a call's table: refused before it is sent.
        TableEntry list[] = {{"T", 1, NYM_TYPE_CHAR, 4, connection, 0, nullptr},
                             {nullptr, 0, 0, 0, 0, 0, nullptr}};
        EXPECT_EQ(call("Z_COUNT", nullptr, nullptr, list), NYM_CALL_FAILURE);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_ARGUMENT") << last_error_text();
    }
    for (const TableHandle t : tables) {
        SCOPED_TRACE(t);
        EXPECT_EQ(call("Z_COUNT"), NYM_CALL_OK);  // the caller's handle still works
        EXPECT_EQ(NymCallReceive(t, "Z_COUNT", nullptr, nullptr, nullptr, nullptr), NYM_CALL_FAILURE);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
        EXPECT_NE(NymDispatch(t), 0);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
        EXPECT_NE(NymRaise(t, "Z_X", "x"), 0);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
        EXPECT_EQ(NymClose(t), 0);  // not an error, and no connection closed
        EXPECT_EQ(ItCount(t), t == table ? 1 : 0);
    }
    EXPECT_EQ(call("Z_COUNT"), NYM_CALL_OK) << last_error_text();
    EXPECT_EQ(g_counted.load(), 4);
    for (const TableHandle t : tables) EXPECT_EQ(ItDestroy(t), 0);
}

TEST_F(MisuseNetwork, AZeroedOptionsRecordOpensInTheDefaultMode) {
    // The fixture's caller came from zeroed records (open_zeroed).
    EXPECT_EQ(call("Z_COUNT"), NYM_CALL_OK) << last_error_text();
    // Without a destination it says what is missing, not that 0 is no mode.
    ConnectionOptions nothing{};
    EXPECT_EQ(NymOpen(&nothing), 0);
    EXPECT_STREQ(last_error().message, "no destination given (-d)");
}

TEST_F(MisuseNetwork, ABadImportListIsRefusedBeforeTheCallIsSent) {
    char buffer[8];
    const std::string long_name(256, 'N');
    std::vector<ParameterEntry> endless(4097, ParameterEntry{"P", 1, NYM_TYPE_CHAR, 8, buffer});
    const struct {
        const char *what;
        ParameterEntry entry;
        ParameterEntry *list;  // instead of entry, when set
    } cases[] = {
        {"value_length -1", {"OUT", 3, NYM_TYPE_CHAR, -1, buffer}, nullptr},
        {"value_length INT32_MIN", {"OUT", 3, NYM_TYPE_CHAR, INT32_MIN, buffer}, nullptr},
        {"a length without a buffer", {"OUT", 3, NYM_TYPE_CHAR, 8, nullptr}, nullptr},
        {"a name over 255 bytes", {long_name.c_str(), 256, NYM_TYPE_CHAR, 8, buffer}, nullptr},
        {"4097 entries and no end entry", {}, endless.data()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ParameterEntry list[] = {c.entry, {nullptr, 0, 0, 0, nullptr}};
        EXPECT_EQ(call("Z_COUNT", nullptr, c.list != nullptr ? c.list : list), NYM_CALL_FAILURE);
        EXPECT_STREQ(last_error().key, "NYM_ERROR_ARGUMENT") << last_error_text();
        EXPECT_STREQ(last_error().status, "NymCallReceive");
    }
    // Nothing reached the server, and the connection goes on.
    EXPECT_EQ(call("Z_COUNT"), NYM_CALL_OK) << last_error_text();
    EXPECT_EQ(g_counted.load(), 1);
    // A buffer of 0 bytes and a null one of 0 bytes are good lists.
    ParameterEntry empty[] = {{"OUT", 3, NYM_TYPE_CHAR, 0, nullptr}, {nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(call("Z_COUNT", nullptr, empty), NYM_CALL_OK) << last_error_text();
}

// Every name used to be kept until NymClose: 200,000 exceptions grew the
// process by 5 MB.
TEST_F(MisuseNetwork, ExceptionNamesAreKeptForTheLastSixteenOnly) {
    std::vector<std::pair<std::string, const char *>> kept;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "Z_EXC_" + std::to_string(i);
        ParameterList out({{"NAME", name}, {"TEXT", "t"}});
        const char *exception = nullptr;
        ASSERT_EQ(call("Z_RAISE_NAME", out.entries(), nullptr, nullptr, &exception), NYM_CALL_EXCEPTION);
        kept.emplace_back(name, exception);
    }
    // The last sixteen names are all still there (ASan checks the reads).
    for (const auto &[name, exception] : kept) EXPECT_STREQ(exception, name.c_str());

    const std::string long_name(255, 'L');
    ParameterList out({{"NAME", long_name}, {"TEXT", ""}});
    auto raise_many = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const char *exception = nullptr;
            ASSERT_EQ(call("Z_RAISE_NAME", out.entries(), nullptr, nullptr, &exception), NYM_CALL_EXCEPTION);
            ASSERT_STREQ(exception, long_name.c_str());
        }
    };
    raise_many(200);  // the allocator settles
    const std::size_t before = allocated_bytes();
    raise_many(2000);
    const std::size_t after = allocated_bytes();
    // Kept names would take 2000 x 256 bytes and more.
    EXPECT_LT(after, before + 128 * 1024) << "allocated " << before << " bytes before, " << after << " after";
}

TEST_F(MisuseNetwork, MessagesReachTheCallerWholeBeyondTheRecordsFields) {
    std::string long_text;
    for (int i = 0; long_text.size() < 3000; ++i) long_text += "part " + std::to_string(i) + "; ";
    long_text.resize(3000);
    long_text.back() = '.';  // the handler drops trailing blanks

    ParameterList raise({{"NAME", "Z_LONG"}, {"TEXT", long_text}});
    ASSERT_EQ(call("Z_RAISE_NAME", raise.entries()), NYM_CALL_EXCEPTION);
    EXPECT_EQ(std::string(last_error().internal), long_text.substr(0, 127));
    EXPECT_EQ(whole_text(NYM_ERROR_TEXT_INTERNAL), long_text);
    EXPECT_EQ(whole_text(NYM_ERROR_TEXT_MESSAGE), "exception Z_LONG in Z_RAISE_NAME");

    ParameterList fail({{"TEXT", long_text}});
    ASSERT_EQ(call("Z_FAIL", fail.entries()), NYM_CALL_FAILURE);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_FUNCTION_FAILED");
    EXPECT_EQ(std::string(last_error().message), long_text.substr(0, 255));
    EXPECT_EQ(whole_text(NYM_ERROR_TEXT_MESSAGE), long_text);
    // The server goes on after a failed call.
    EXPECT_EQ(call("Z_COUNT"), NYM_CALL_OK) << last_error_text();

    // A buffer too small gets the text cut and terminated; the whole
    // length comes back all the same.
    ASSERT_EQ(call("Z_FAIL", fail.entries()), NYM_CALL_FAILURE);
    char small[8];
    EXPECT_EQ(NymLastErrorText(NYM_ERROR_TEXT_MESSAGE, small, sizeof small), 3000);
    EXPECT_STREQ(small, long_text.substr(0, 7).c_str());
    for (const auto &[field, buffer, size] :
         {std::tuple{0, small, 8}, std::tuple{3, small, 8}, std::tuple{NYM_ERROR_TEXT_MESSAGE, small, -1},
          std::tuple{NYM_ERROR_TEXT_MESSAGE, static_cast<char *>(nullptr), 8}}) {
        EXPECT_EQ(NymLastErrorText(field, buffer, size), -1) << field << " " << size;
    }
}

TEST(FailOutsideACall, IsRefused) {
    EXPECT_NE(NymFail(0, "text"), 0);
    EXPECT_STREQ(last_error().key, "NYM_ERROR_HANDLE");
    EXPECT_STREQ(last_error().status, "NymFail");
}

}  // namespace
