// The run of nymcall: its steps and their order, the call's results, the
// error report and the logon defaults.
#include "caller_fixture.h"

namespace {

// Follows one table through a whole run at width 10. On the way in, abc is padded with seven
// blanks, the empty line becomes ten blanks and the 15 letters are cut to abcdefghij, hence
// lines=3 in the journal.
TEST_F(CallerTest, SuccessfulRunReadsCallsClosesThenWrites) {
    write_file("in", "abc\n\nabcdefghijklmno\n");
    const ProcessResult r = run({"-F", "ZQEL_PING", "-E", "A=1", "-T", "ITAB,10,r=in,w=out"},
                                "NymCallReceive result=0\n"
                                "  table ITAB\n"
                                "  line ITAB \"xyz\"\n"
                                "  line ITAB \"0123456789ABC\"\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The whole journal is compared, so an extra, lost or reordered operation fails the test.
    // Handle 1 must serve the call and then be closed.
    EXPECT_EQ(journal(), std::string(kDefaultOpen) +
                             "NymCallReceive handle=1 function=\"ZQEL_PING\" -> 0\n"
                             "  export name=\"A\" name_length=1 type=0 value_length=1 value=\"1\"\n"
                             "  table name=\"ITAB\" name_length=4 type=0 width=10 handle=# mode=0 lines=3\n"
                             "    line \"abc       \"\n"
                             "    line \"          \"\n"
                             "    line \"abcdefghij\"\n"
                             "NymClose handle=1 -> 0\n");
    // Records follow each other without newlines: xyz with seven blanks, then 0123456789 with ABC
    // cut off, 20 bytes in all.
    EXPECT_EQ(read_file("out"), "xyz       0123456789");
}

// A failed open or call: the error block, the report's own NymClose with 0,
// then the close of the connection; no output table is written.
struct FailureCase {
    const char *name;
    // Picks the operation that fails, its result and the texts that the error block must repeat.
    const char *script;
    const char *operation;  // the block's operation/code text
    const char *journal;    // the operations after NymOpen
};

// Adds a parameter to the shared CallerTest fixture. Each table of cases has its own suite class
// because the parameter type differs.
class CallFailureTest : public CallerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CallFailureTest, ReportsClosesAndWritesNothing) {
    const FailureCase &c = GetParam();
    write_file("in", "line\n");
    const ProcessResult r = run({"-F", "FUNC", "-T", "ITAB,4,r=in,w=out"}, c.script);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_block(c.operation, "KEY", "STATUS", "MESSAGE", "INTERNAL"));
    // Only operations are compared here: ITAB is sent with the call, yet the expected strings hold
    // no table or line entries for it.
    EXPECT_EQ(journal_operations(), std::string(c.journal));
    // Must be empty although ITAB already held one line when the call was made.
    EXPECT_EQ(read_file("out"), "");
}

// These are macros so that adjacent string literals join inside the case table. The leading blank
// separates the words from result=N, and the newline ends the script line.
#define ERROR_WORDS " key=\"KEY\" status=\"STATUS\" message=\"MESSAGE\" internal=\"INTERNAL\"\n"
#define OPENED "NymOpen mode=1 client=\"000\" user=\"ZOL*\" password=null language=\"E\" trace=0 -> 1\n"
// Handle 0 is closed by the error report and handle 1 is the connection, so the order of the two
// matters. The open_fails row spells out its own journal because there is no connection to close,
// only handle 0.
#define CLOSES "NymClose handle=0 -> 0\nNymClose handle=1 -> 0\n"

// Results 2 and 3 put the exception name into the block; 1, -1 and 4 all give the fixed text
// "call/receive error".
const FailureCase kFailureCases[] = {
    {"open_fails", "NymOpen result=0" ERROR_WORDS, "open",
     "NymOpen mode=1 client=\"000\" user=\"ZOL*\" password=null language=\"E\" trace=0 -> 0\n"
     "NymClose handle=0 -> 0\n"},
    {"call_gives_1", "NymCallReceive result=1" ERROR_WORDS, "call/receive error",
     OPENED "NymCallReceive handle=1 function=\"FUNC\" -> 1\n" CLOSES},
    {"call_gives_negative", "NymCallReceive result=-1" ERROR_WORDS, "call/receive error",
     OPENED "NymCallReceive handle=1 function=\"FUNC\" -> -1\n" CLOSES},
    {"call_gives_4", "NymCallReceive result=4" ERROR_WORDS, "call/receive error",
     OPENED "NymCallReceive handle=1 function=\"FUNC\" -> 4\n" CLOSES},
    {"exception_2", "NymCallReceive result=2 exception=\"NOT_FOUND\"" ERROR_WORDS, "NOT_FOUND",
     OPENED "NymCallReceive handle=1 function=\"FUNC\" -> 2\n" CLOSES},
    {"exception_3", "NymCallReceive result=3 exception=\"SYSTEM_FAILURE\"" ERROR_WORDS, "SYSTEM_FAILURE",
     OPENED "NymCallReceive handle=1 function=\"FUNC\" -> 3\n" CLOSES},
};

INSTANTIATE_TEST_SUITE_P(Caller, CallFailureTest, ::testing::ValuesIn(kFailureCases), CaseName());

TEST_F(CallerTest, ErrorBlockShowsEmptyAndFullFields) {
    // Untouched fields: the labels alone.
    ProcessResult r = run({"-F", "FUNC"}, "NymOpen result=0\n");
    // Given the operation alone, error_block expects key, status, message and internal to be
    // empty.
    EXPECT_EQ(r.err, error_block("open"));
    EXPECT_EQ(r.status, 1);

    // Every field filled to its last byte.
    const std::string key(32, 'k'), status(127, 's'), message(255, 'm'), internal(127, 'i');
    r = run({"-F", "FUNC"}, "NymOpen result=0 key=\"" + key + "\" status=\"" + status + "\" message=\"" +
                                message + "\" internal=\"" + internal + "\"\n");
    // All 32, 127, 255 and 127 characters must come through: a field shortened by a single
    // character makes the blocks differ.
    EXPECT_EQ(r.err, error_block("open", key, status, message, internal));
    EXPECT_EQ(r.status, 1);
}

// The handler fires although the call returns 0, so a block on standard error does not imply a
// failed run: the status stays 0 and the table is still written. The report's NymClose with 0
// falls between the call and the close of handle 1.
TEST_F(CallerTest, ErrorHandlerCalledByLibraryReportsAndRunGoesOn) {
    const ProcessResult r = run({"-F", "FUNC", "-T", "T,3,w=out"},
                                "NymCallReceive result=0 handler=\"TIMEOUT\" key=\"K\"\n"
                                "  table T\n"
                                "  line T \"abc\"\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, error_block("TIMEOUT", "K"));
    EXPECT_EQ(journal_operations(), std::string(kDefaultOpen) +
                                        "NymCallReceive handle=1 function=\"FUNC\" -> 0\n"
                                        "ErrorHandler text=\"TIMEOUT\"\n"
                                        "NymClose handle=0 -> 0\n"
                                        "NymClose handle=1 -> 0\n");
    EXPECT_EQ(read_file("out"), "abc");
}

// Logon settings reaching NymOpen: the defaults, the default password from
// NYM_PASSWORD, and the library's logon options overriding both. The
// password is never printed.
struct LogonCase {
    const char *name;
    Env env;
    // Placed before -F FUNC on the command line; empty when only the environment decides.
    Args logon;
    const char *open;  // the NymOpen line up to its result
};

class LogonTest : public CallerTest, public ::testing::WithParamInterface<LogonCase> {};

// NymOpen is scripted to fail: its arguments are journaled and the run ends there, so no case has
// to describe a call.
TEST_P(LogonTest, ReachesOpen) {
    const LogonCase &c = GetParam();
    Args args = c.logon;
    args.insert(args.end(), {"-F", "FUNC"});
    const ProcessResult r = run(args, "NymOpen result=0\n", {}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(journal_operations(), std::string(c.open) + " -> 0\nNymClose handle=0 -> 0\n");
    // Checked for every row, though only two set s3cret. The journal does show the password, which
    // is how a row proves that it reached NymOpen.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

// The argument brings its own quotes, which keeps a null password apart from a text: null stands
// bare, while a real password appears quoted.
#define OPEN_WITH(password) \
    "NymOpen mode=1 client=\"000\" user=\"ZOL*\" password=" password " language=\"E\" trace=0"

// An empty NYM_PASSWORD counts as unset, so the first two rows both expect null. With -p given,
// the environment's s3cret is not used.
const LogonCase kLogonCases[] = {
    {"no_password_set", {}, {}, OPEN_WITH("null")},
    {"empty_password_set", {{"NYM_PASSWORD", ""}}, {}, OPEN_WITH("null")},
    {"password_from_environment", {{"NYM_PASSWORD", "s3cret"}}, {}, OPEN_WITH("\"s3cret\"")},
    {"password_option_overrides", {{"NYM_PASSWORD", "s3cret"}}, {"-p", "given"}, OPEN_WITH("\"given\"")},
    {"logon_options_override",
     {},
     {"-u", "me", "-c", "100", "-l", "D"},
     "NymOpen mode=1 client=\"100\" user=\"me\" password=null language=\"D\" trace=0"},
};

INSTANTIATE_TEST_SUITE_P(Caller, LogonTest, ::testing::ValuesIn(kLogonCases), CaseName());

// The library's argument files replace the vector before the scan; when
// they fail, the warning goes to standard output and the run goes on.
TEST_F(CallerTest, ArgumentFileOptionsComeFirst) {
    // The second line counts the arguments and each one carries its length: 2 for -F, 4 for FUNC.
    // Changing an argument means changing its number as well.
    write_file("args", "nym-argv 1\n2\n2:-F\n4:FUNC\n");
    ProcessResult r = run({"-i", "args"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(journal_operations(), std::string(kDefaultOpen) +
                                        "NymCallReceive handle=1 function=\"FUNC\" -> 0\n"
                                        "NymClose handle=1 -> 0\n");

    r = run({"-i", "missing", "-F", "FUNC"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Error handling reading or writing commandline arguments from/to file\n");
    EXPECT_EQ(r.err, "");
    // The same operations as before, now from the -F FUNC that follows the unreadable file. The
    // journal covers this run alone, not the earlier one too.
    EXPECT_EQ(journal_operations(), std::string(kDefaultOpen) +
                                        "NymCallReceive handle=1 function=\"FUNC\" -> 0\n"
                                        "NymClose handle=1 -> 0\n");
}

}  // namespace
