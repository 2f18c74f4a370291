// The stand-in library seen from a program: what it journals of each call,
// what it delivers, and how the script ends a server that would run for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// Each call takes the next script step of its own operation. The "env" command registers an error
// handler, but no step here has a handler word, so it prints nothing; NymClose still fills the
// record that "last-error" reads.
TEST_F(ProbeTest, CallerOperationsJournalWhatTheyReceiveAndApplyTheScript) {
    const ProcessResult r =
        run("NymOpen result=5\n"
            "NymCallReceive\n"
            "  param IMP \"ab\"\n"
            "  table ITAB\n"
            "  line ITAB \"new\\x01\"\n"
            "NymClose key=\"K1\" status=\"S1\" message=\"M1\" internal=\"I1\"\n",
            {"env", "open", "call", "close", "0", "last-error"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The two bytes of IMP are padded to the buffer's 5. The scripted line replaces both lines the
    // caller had put in ITAB: four bytes and six blanks make its width of 10. EMPTY is not in the
    // script and stays as it was.
    EXPECT_EQ(r.out,
              "open -> 5\n"
              "call -> 0 exception=null\n"
              "IMP[ab   ]\n"
              "ITAB handle=set width=10\n"
              "  line[new\x01      ]\n"
              "EMPTY handle=set width=4\n"
              "close -> 0\n"
              "last error key=K1 status=S1 message=M1 internal=I1\n");
    // The journal shows what the caller passed in, before the script is applied: ITAB still has
    // its two lines, and the import buffer is listed without a value. The export list ends at the
    // entry with a null name, whose other fields of 99 are ignored.
    EXPECT_EQ(journal(),
              (Lines{
                  R"(NymOpen mode=1 client="000" user="ZOL*" password=null language="E" trace=0 -> 5)",
                  R"(NymCallReceive handle=1 function="ZQEL_PING" -> 0)",
                  R"(  export name="A" name_length=1 type=0 value_length=1 value="1")",
                  R"(  export name="B" name_length=1 type=0 value_length=6 value="x\0y\nz\xe4")",
                  R"(  import name="IMP" name_length=3 type=0 value_length=5)",
                  R"(  table name="ITAB" name_length=4 type=0 width=10 handle=1 mode=0 lines=2)",
                  R"(    line "abc       ")",
                  R"(    line "q\"\\\t      ")",
                  R"(  table name="EMPTY" name_length=5 type=0 width=4 handle=2 mode=0 lines=0)",
                  R"(NymClose handle=0 -> 0)",
              }));
}

// With result 3 and no exception word the caller gets an empty name, not a null pointer. With
// result 1 the scripted name is dropped and the caller's pointer keeps the null it was set to
// before the call.
TEST_F(ProbeTest, ExceptionNameIsStoredForResultsTwoAndThreeOnly) {
    const struct {
        const char *script;
        const char *line;
    } cases[] = {
        {"NymCallReceive result=2 exception=\"NOT_FOUND\"\n", "call -> 2 exception=NOT_FOUND\n"},
        {"NymCallReceive result=3\n", "call -> 3 exception=\n"},
        {"NymCallReceive result=1 exception=\"IGNORED\"\n", "call -> 1 exception=null\n"},
    };
    for (const auto &c : cases) {
        const ProcessResult r = run(c.script, {"call"});
        EXPECT_EQ(r.status, 0) << c.script << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.script << r.out;
    }
    // Every name given out stays readable until NymClose, not only the last.
    const ProcessResult r =
        run("NymCallReceive result=2 exception=\"FIRST\"\n"
            "NymCallReceive result=3 exception=\"SECOND\"\n",
            {"call", "call", "exceptions"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("exceptions first=FIRST last=SECOND\n"), std::string::npos) << r.out;
}

// Steps are queued per operation, so the three NymGetData steps may stand after all NymDispatch
// steps and still pair with the first, second and third served call. The fourth dispatch finds no
// step left and returns 1, which ends a serving loop.
TEST_F(ProbeTest, ServedCallGetsScriptedValuesAndTables) {
    const ProcessResult r =
        run("NymDispatch call=\"ZQEL_WRITE_FILE\"\n"
            "  param FILE \"out.txt\"\n"
            "  param APPEND \"a-longer-value\"\n"
            "  param NOT_LISTED \"x\"\n"
            "  table FILEDATA\n"
            "  line FILEDATA \"0123456789\"\n"
            "  line FILEDATA \"ab\"\n"
            "NymDispatch call=\"ZQEL_WRITE_FILE\"\n"
            "  table FILEDATA 3\n"
            "  line FILEDATA \"abcd\"\n"
            "NymDispatch call=\"ZQEL_WRITE_FILE\"\n"
            "  param FILE \"never seen\"\n"
            "  table FILEDATA\n"
            "NymGetData\n"
            "NymGetData\n"
            "NymGetData result=4\n",
            {"install", "ZQEL_WRITE_FILE", "dispatch", "dispatch", "dispatch", "dispatch"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In the first call "out.txt" is padded to 12 bytes, "a-longer-value" is cut to 1, NOT_LISTED
    // is ignored and UNTOUCHED keeps its fill of '#'. The lines of FILEDATA are fitted to the
    // program's width of 8, so "0123456789" loses two bytes. In the second call the script's width
    // of 3 wins and "abcd" becomes "abc". In the third, result 4 delivers nothing and even the
    // table handle stays 0.
    EXPECT_EQ(r.out,
              "install -> 0\n"
              "get -> 0\nFILE[out.txt     ]\nAPPEND[a]\nUNTOUCHED[###]\n"
              "FILEDATA handle=set width=8\n  line[01234567]\n  line[ab      ]\n"
              "OTHER handle=0 width=0\n"
              "dispatch -> 0\n"
              "get -> 0\nFILE[############]\nAPPEND[#]\nUNTOUCHED[###]\n"
              "FILEDATA handle=set width=3\n  line[abc]\n"
              "OTHER handle=0 width=0\n"
              "dispatch -> 0\n"
              "get -> 4\nFILE[############]\nAPPEND[#]\nUNTOUCHED[###]\n"
              "FILEDATA handle=0 width=0\nOTHER handle=0 width=0\n"
              "dispatch -> 0\n"
              "dispatch -> 1\n");
    const Lines journal_lines = journal();
    // The first 17 lines run up to the second NymDispatch. They show the order within one served
    // call: the dispatch is recorded before the function runs, and the function's own result after
    // it has sent its data. NymSendData lists no parameters because the served function clears the
    // first name before replying.
    const Lines first_call(journal_lines.begin(), journal_lines.begin() + 17);
    EXPECT_EQ(first_call,
              (Lines{
                  R"(NymInstallFunction name="ZQEL_WRITE_FILE" documentation="Writes \"a\"\n" -> 0)",
                  R"(NymDispatch handle=1 call="ZQEL_WRITE_FILE" -> 0)",
                  R"(NymGetData handle=1 -> 0)",
                  R"(  param name="FILE" name_length=4 type=0 value_length=12 value="out.txt     ")",
                  R"(  param name="APPEND" name_length=6 type=0 value_length=1 value="a")",
                  R"(  param name="UNTOUCHED" name_length=9 type=0 value_length=3 value="###")",
                  R"(  table name="FILEDATA" name_length=8 type=0 width=8 handle=1 mode=0 lines=2)",
                  R"(    line "01234567")",
                  R"(    line "ab      ")",
                  R"(  table name="OTHER" name_length=5 type=0 width=4 handle=0 mode=0 lines=none)",
                  R"(NymSendData handle=1 -> 0)",
                  R"(  table name="FILEDATA" name_length=8 type=0 width=8 handle=1 mode=0 lines=2)",
                  R"(    line "01234567")",
                  R"(    line "ab      ")",
                  R"(  table name="OTHER" name_length=5 type=0 width=4 handle=0 mode=0 lines=none)",
                  R"(FunctionHandler name="ZQEL_WRITE_FILE" handle=1 -> 7)",
                  R"(NymDispatch handle=1 call="ZQEL_WRITE_FILE" -> 0)",
              }));
    Lines handler_results;
    // Taking the last character is enough because the results used here have one digit.
    for (const std::string &line : calls())
        if (line.rfind("FunctionHandler", 0) == 0) handler_results.push_back(line.substr(line.size() - 1));
    // The served function returns 7 after a receive that gave 0, and otherwise the receive's own
    // result, so the third call gives 4. The dispatch result stays 0 in all three calls, whatever
    // the function returns.
    EXPECT_EQ(handler_results, (Lines{"7", "7", "4"}));
}

// The scripted result 1 refuses the registration, so "F" counts as not installed, just like
// "OTHER". Both dispatches are marked handler=none and still return 0. A step without a call word
// has no such mark, and the fourth dispatch has run out of steps and returns 1.
TEST_F(ProbeTest, DispatchOfAFunctionNotInstalledCallsNothing) {
    const ProcessResult r =
        run("NymInstallFunction result=1\n"
            "NymDispatch call=\"F\"\n"
            "NymDispatch call=\"OTHER\"\n"
            "NymDispatch result=0\n",
            {"install", "F", "dispatch", "dispatch", "dispatch", "dispatch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "install -> 1\ndispatch -> 0\ndispatch -> 0\ndispatch -> 0\ndispatch -> 1\n");
    EXPECT_EQ(calls(), (Lines{
                           R"(NymInstallFunction name="F" documentation="Writes \"a\"\n" -> 1)",
                           R"(NymDispatch handle=1 call="F" handler=none -> 0)",
                           R"(NymDispatch handle=1 call="OTHER" handler=none -> 0)",
                           R"(NymDispatch handle=1 -> 0)",
                           R"(NymDispatch handle=1 -> 1)",
                       }));
}

// Once its steps are used up, NymAccept gives a default 1 and NymDispatch a default 1, each a
// single time in these runs. The next call of that operation is journalled as exhausted and ends
// the process with status 86. In the third case dispatch therefore returns 0 from the script, 1 by
// default, and does not return a third time.
TEST_F(ProbeTest, ServerThatWouldRunForEverEndsWithStatus86) {
    const struct {
        const char *name;
        const char *script;
        const char *command;
        const char *out;
        Lines calls;
    } cases[] = {
        {"no steps: one default registration",
         "",
         "serve-for-ever",
         "accept -> 1\n",
         {"NymAccept argc=2 -> 1", "NymDispatch handle=1 -> 1", "NymClose handle=1 -> 0",
          "exhausted NymAccept"}},
        {"two refusals, then the default",
         "NymAccept result=0\nNymAccept result=0\n",
         "serve-for-ever",
         "accept -> 0\naccept -> 0\naccept -> 1\n",
         {"NymAccept argc=2 -> 0", "sleep ms=60000", "NymAccept argc=2 -> 0", "sleep ms=60000",
          "NymAccept argc=2 -> 1", "NymDispatch handle=1 -> 1", "NymClose handle=1 -> 0",
          "exhausted NymAccept"}},
        {"dispatching after the end",
         "NymDispatch result=0\n",
         "dispatch-for-ever",
         "dispatch -> 0\ndispatch -> 1\n",
         {"NymAccept argc=2 -> 1", "NymDispatch handle=1 -> 0", "NymDispatch handle=1 -> 1",
          "exhausted NymDispatch"}},
    };
    for (const auto &c : cases) {
        const ProcessResult r = run(c.script, {c.command});
        EXPECT_EQ(r.status, 86) << c.name << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;  // the program's buffered output is not lost
        // calls() drops indented lines, so the arguments listed under NymAccept, which include the
        // probe's full path, need not be repeated in each case.
        EXPECT_EQ(calls(), c.calls) << c.name;
    }
}

// In the first case the handler itself asks for the last error and already sees KEY and "refused",
// so the record must be filled before the handler runs; fields the step leaves out are empty.
// NymOpen then returns as usual. In the second case the handler exits with status 1, so the second
// dispatch does not happen. The call's own journal line is written before the handler's, which is
// why it survives that exit.
TEST_F(ProbeTest, HandlerWordCallsTheErrorHandlerAfterSettingTheRecord) {
    const struct {
        const char *script;
        std::vector<std::string> commands;
        int status;
        const char *out;
        Lines calls;
    } cases[] = {
        {"NymOpen result=0 key=\"KEY\" message=\"refused\" handler=\"NymOpen\"\n",
         {"env", "open"},
         0,
         "error handler: NymOpen\nlast error key=KEY status= message=refused internal=\nopen -> 0\n",
         {R"(NymOpen mode=1 client="000" user="ZOL*" password=null language="E" trace=0 -> 0)",
          R"(ErrorHandler text="NymOpen")"}},
        {"NymDispatch result=1 handler=\"lost\\n\"\n",
         {"env-exit", "dispatch", "dispatch"},
         1,
         "exiting in error handler: lost\n\n",
         {"NymDispatch handle=1 -> 1", R"(ErrorHandler text="lost\n")"}},
    };
    for (const auto &c : cases) {
        const ProcessResult r = run(c.script, c.commands);
        EXPECT_EQ(r.status, c.status) << c.script << r.err;
        // The handler text "lost\n" brings its own line break and the probe adds another, hence
        // the empty line in the expected output.
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(calls(), c.calls) << c.script;
    }
}

// The probe hands its whole argument list to NymAccept, so argc is 6: the program path and the
// five words given here, including those that later commands use as values. The full journal is
// compared because the arg lines are indented and calls() would leave them out.
TEST_F(ProbeTest, AcceptAbortAndSleepAreJournalledWithEscapedTexts) {
    const ProcessResult r =
        run("NymAbort result=3\n", {"accept", "abort", "Init\terror\xe4", "sleep", "60000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "accept -> 1\nabort -> 3\n");
    EXPECT_EQ(journal(), (Lines{
                             "NymAccept argc=6 -> 1",
                             "  arg \"" + probe() + "\"",
                             R"(  arg "accept")",
                             R"(  arg "abort")",
                             R"(  arg "Init\terror\xe4")",
                             R"(  arg "sleep")",
                             R"(  arg "60000")",
                             R"(NymAbort handle=1 text="Init\terror\xe4" -> 3)",
                             "sleep ms=60000",
                         }));
}

// Result 2 would normally store an exception name, and the step also has a table and a parameter
// to deliver. Here the exception pointer and the lists are null, so all of that must be skipped
// while the result 2 is still returned and journalled. The other calls have no steps and show
// their default results.
TEST_F(ProbeTest, NullArgumentsAreJournalledAsNull) {
    const ProcessResult r = run("NymCallReceive result=2\n  table T\n  param P \"x\"\n", {"nulls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(journal(), (Lines{
                             "NymOpen options=null -> 1",
                             "NymCallReceive handle=1 function=null -> 2",
                             "NymAccept argv=null -> 1",
                             "NymInstallFunction name=null documentation=null -> 0",
                             "NymGetData handle=1 -> 0",
                             "NymAbort handle=1 text=null -> 0",
                         }));
}

// The C++ literal and the script each use backslashes, so escapes are doubled here. The script
// decodes to 10 bytes, which two blanks pad to the 12 of the FILE buffer.
TEST_F(ProbeTest, EscapedBytesSurviveScriptAndJournal) {
    const ProcessResult r =
        run("NymDispatch call=\"F\"\n"
            "  param FILE \"\\\"\\\\\\n\\r\\t\\0\\x7f\\xFF ~\"\n",
            {"install", "F", "dispatch"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The s suffix makes a std::string that keeps the NUL byte; a plain literal would be searched
    // only up to it.
    EXPECT_NE(r.out.find("FILE[\"\\\n\r\t\0\x7f\xff ~  ]\n"s), std::string::npos) << r.out;
    const Lines lines = journal();
    // The ASSERT stops the test before lines[3] is read from a journal that is too short. Index 3
    // is the first parameter, after the lines for install, dispatch and receive. The script's \xFF
    // comes back as \xff, since the journal writes lower-case hex.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3],
              R"(  param name="FILE" name_length=4 type=0 value_length=12 value="\"\\\n\r\t\0\x7f\xff ~  ")");
}

}  // namespace
