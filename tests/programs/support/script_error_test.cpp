// A malformed script, or a journal that cannot be written, ends the program
// at its first scripted call with status 87 and says where and why.
#include <gtest/gtest.h>

#include <string>

#include "probe_fixture.h"

namespace {

TEST_F(ProbeTest, MalformedScriptEndsWithStatus87AndTheLine) {
    const struct {
        const char *script;
        const char *where_and_why;
    } cases[] = {
        {"NymFoo\n", "1: unknown operation 'NymFoo'"},
        {"\n# comment\nNymOpen reslt=1\n", "3: unknown word 'reslt'"},
        {"NymOpen result\n", "1: 'result' is not a key=value word"},
        {"NymOpen result=1x\n", "1: '1x' is not a 32-bit number"},
        {"NymOpen result=2147483648\n", "1: '2147483648' is not a 32-bit number"},
        {"NymOpen result=\"1\"\n", "1: result needs a number"},
        {"NymOpen key=KEY\n", "1: key needs a quoted text"},
        {"NymOpen result=1 result=2\n", "1: result given twice"},
        {"NymOpen key=\"abc\n", "1: unterminated text"},
        {"NymOpen key=\"\\q\"\n", "1: unknown escape \\q"},
        {"NymOpen key=\"\\x4\"\n", "1: \\x needs two hex digits"},
        {"NymOpen key=\"a\"b\n", "1: a blank must follow the value of key"},
        {"NymOpen exception=\"X\"\n", "1: exception is taken by NymCallReceive only"},
        {"NymCallReceive call=\"X\"\n", "1: call is taken by NymDispatch only"},
        {"NymDispatch call=\"F\" result=0\n", "1: call and result exclude each other"},
        {"  param A \"b\"\n", "1: an indented line needs a step above it"},
        {"NymOpen\n  param A \"b\"\n", "2: param lines belong under NymCallReceive or NymDispatch call="},
        {"NymDispatch result=0\n  table T\n",
         "2: table lines belong under NymCallReceive or NymDispatch call="},
        {"NymDispatch call=\"F\"\n  row T \"x\"\n", "2: unknown line 'row' (param, table or line)"},
        {"NymDispatch call=\"F\"\n  param A\n", "2: a quoted text is missing"},
        {"NymDispatch call=\"F\"\n  param A \"1\"\n  param A \"2\"\n",
         "3: param 'A' given twice in one step"},
        {"NymDispatch call=\"F\"\n  line T \"x\"\n", "2: line for table 'T' that is not announced above"},
        {"NymDispatch call=\"F\"\n  table T\n  table T\n", "3: table 'T' given twice in one step"},
        {"NymDispatch call=\"F\"\n  table T 0\n", "2: table width must be from 1 to 1048576"},
        {"NymDispatch call=\"F\"\n  table T 8 x\n", "2: unexpected text after table"},
        {"NymCallReceive\n  table T 5\n", "2: a table width is taken under NymDispatch only"},
    };
    for (const auto &c : cases) {
        const ProcessResult r = run(c.script, {"open"});
        EXPECT_EQ(r.status, 87) << c.script;
        EXPECT_EQ(r.err, "script error: " + script_ + ":" + c.where_and_why + "\n") << c.script;
        // An empty output shows that NymOpen did not return, since the probe prints its result
        // right after the call. The empty journal shows that the call was not recorded either.
        EXPECT_EQ(r.out, "") << c.script;
        EXPECT_TRUE(journal().empty()) << c.script;
    }
}

// The directory in this path does not exist, so the file can be neither read nor created. The
// probe is started directly because run() would write a good script and pass both good paths.
TEST_F(ProbeTest, UnreadableScriptOrJournalEndsWithStatus87) {
    const std::string missing = dir_ + "/no-such-dir/file";
    ProcessResult r = run_process(probe(), {"open"}, {}, standin_env(missing, journal_));
    EXPECT_EQ(r.status, 87);
    EXPECT_EQ(r.err.rfind("script error: " + missing + ":0: cannot read", 0), 0u) << r.err;

    // An empty script is valid, so the failure that follows can come from the journal alone.
    write_file(script_, "");
    r = run_process(probe(), {"open"}, {}, standin_env(script_, missing));
    EXPECT_EQ(r.status, 87);
    EXPECT_EQ(r.err, "journal error: " + missing + ": No such file or directory\n");
}

TEST_F(ProbeTest, WellFormedOdditiesAreAccepted) {
    // Blank lines, comments (also indented), tabs, CRLF line ends, quoted
    // names and negative numbers.
    const ProcessResult r =
        run("\r\n   \n\t# indented comment\n"
            "NymOpen\tresult=-5 message=\"\" \r\n"
            "NymDispatch call=\"F\"\n"
            "\tparam \"FILE\" \"q\"\n",
            {"open", "install", "F", "dispatch"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The carriage return and the blank before it must not become part of the step, or NymOpen
    // would be refused instead of giving -5.
    EXPECT_NE(r.out.find("open -> -5\n"), std::string::npos) << r.out;
    // The served function's buffer holds 12 bytes: "q" and 11 blanks of padding. Reaching this
    // output also needs the tab-indented param line to be taken as part of the NymDispatch step.
    EXPECT_NE(r.out.find("FILE[q           ]\n"), std::string::npos) << r.out;
}

}  // namespace
