// nymfiler's life around the served function: usage text, registration with
// retry, installation, the dispatch loop and the restart, the error handler.
#include <csignal>

#include "filer_fixture.h"

namespace {

const char kUsageText[] =
    "\n"
    "Syntax for start and run in register mode:\n"
    " \n"
    "  nymfiler [options]\n"
    " \n"
    "  with\n"
    "  options = -D<destination with type 'R' in zolnym.ini>\n"
    "          = -t             NYM-Trace on\n"
    "  or\n"
    "  options = -a<Program ID> e.g. <own host name>.nymfiler\n"
    "          = -g<ZOL gateway host name>        e.g.  gwhost.example.com\n"
    "          = -x<ZOL gateway service>          e.g. zolgw00\n"
    "          = -t             NYM-Trace on\n"
    " \n";

// With all four fields empty, each label ends directly at its colon, with no blank after it.
// Scripts whose last connection ends with key="" produce this text.
const char kRestartLinesEmptyError[] =
    "Tarvo closed the connection.\n"
    "Last Error:\n  Key:\n  Status:\n  Message:\n  Intstat:\n"
    "Trying to re-start.\n";

using Lifecycle = FilerTest;

// The script arms the error handler on registration, so a server that tried to register would
// leave journal entries and end with status 1 instead of 0.
TEST_F(Lifecycle, NoArgumentsPrintsUsageAndCallsNoLibraryOperation) {
    const ProcessResult result = run({}, "NymAccept result=0 handler=\"must not be reached\"\n");
    EXPECT_EQ(result.out, kUsageText);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(journal(), "");
}

TEST_F(Lifecycle, EveryArgumentGoesWholeToRegistration) {
    // The server must not interpret or join arguments: one vector holds an unknown option, another
    // a -D apart from its value, a value with blanks and an empty string.
    const std::vector<Args> vectors = {
        {"-ahost.nymfiler", "-ggw", "-xzolgw00", "-t"},
        {"--not-an-option"},
        {"-D", "dest with blanks", ""},
    };
    for (const Args &args : vectors) {
        SCOPED_TRACE(args.front());
        const ProcessResult result = run(args, "");
        // Even with an empty script the first registration is granted with handle 1; only the next
        // one finds the script exhausted.
        EXPECT_EQ(result.status, kScriptExhausted);
        EXPECT_EQ(result.out.find("Syntax"), std::string::npos);
        // The final "exhausted NymAccept" entry does not start with this prefix, so exactly one
        // entry is expected.
        const std::vector<std::string> accepts = entries_starting("NymAccept ");
        ASSERT_EQ(accepts.size(), 1u);
        // The count includes the program name: the first vector has four arguments, which gives
        // argc=5.
        std::string expected = "NymAccept argc=" + std::to_string(args.size() + 1) + " -> 1\n";
        expected += "  arg \"" + program() + "\"\n";
        for (const std::string &arg : args) expected += "  arg \"" + arg + "\"\n";
        EXPECT_EQ(accepts[0], expected);
    }
}

// Three registrations are refused with result 0. The fourth has no step of its own and gets the
// default handle 1, so the dispatch steps apply to that connection.
TEST_F(Lifecycle, RefusedRegistrationIsRetriedEveryMinute) {
    const ProcessResult result =
        run({"-ahost.nymfiler"},
            "NymAccept result=0 key=\"K1\" status=\"S1\" message=\"M1\" internal=\"I1\"\n"
            "NymAccept result=0 key=\"K2\" status=\"S2\" message=\"M2\" internal=\"I2\"\n"
            "NymAccept result=0 key=\"K3\"\n"
            "NymDispatch result=0\n"
            "NymDispatch result=1 key=\"\"\n");
    std::string expected_out;
    // The third refusal sets only a key. Its other fields must come out empty, not keep S2, M2 and
    // I2 from the refusal before.
    const std::string blocks[] = {last_error_block("K1", "S1", "M1", "I1"),
                                  last_error_block("K2", "S2", "M2", "I2"),
                                  last_error_block("K3", "", "", "")};
    for (const std::string &block : blocks) {
        expected_out += "NymAccept failed.\n" + block + "Waiting one minute before retrying.\n";
    }
    expected_out += kRestartLinesEmptyError;
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, kScriptExhausted);
    // The wait follows each refusal and precedes the next attempt, with 60000 ms matching the
    // printed minute. Dispatch result 0 keeps the loop going, and result 1 ends it and leads to
    // the close.
    EXPECT_EQ(journal_outline(),
              "NymAccept argc=2 -> 0\nsleep ms=60000\n"
              "NymAccept argc=2 -> 0\nsleep ms=60000\n"
              "NymAccept argc=2 -> 0\nsleep ms=60000\n"
              "NymAccept argc=2 -> 1\n"
              "NymInstallFunction name=\"ZQEL_WRITE_FILE\" -> 0\n"
              "NymDispatch handle=1 -> 0\n"
              "NymDispatch handle=1 -> 1\n"
              "NymClose handle=1 -> 0\n"
              "exhausted NymAccept\n");
}

// After a connection ends the server reports the library's last error,
// registers again at once (no wait) and installs its function anew.
TEST_F(Lifecycle, EndedConnectionRestartsWithoutPause) {
    // Handle 5 and end result 9 differ from the usual 1, so the test notices a server that uses a
    // fixed handle or takes only 1 as the end of a connection.
    const ProcessResult result =
        run({"-ahost.nymfiler"},
            "NymAccept result=5\n"
            "NymDispatch result=0\n"
            "NymDispatch result=9 key=\"NYM_ERROR_CLOSED\" status=\"gateway\" message=\"partner closed\"\n"
            "NymDispatch result=1 key=\"\"\n");
    // The second connection ends with an empty error, so its block also shows that the texts of
    // the first are not printed again.
    EXPECT_EQ(result.out, "Tarvo closed the connection.\n" +
                              last_error_block("NYM_ERROR_CLOSED", "gateway", "partner closed", "") +
                              "Trying to re-start.\n" + kRestartLinesEmptyError);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, kScriptExhausted);
    // No sleep entry stands between NymClose and the second NymAccept, and the later calls use the
    // new handle 1 instead of 5.
    EXPECT_EQ(journal_outline(),
              "NymAccept argc=2 -> 5\n"
              "NymInstallFunction name=\"ZQEL_WRITE_FILE\" -> 0\n"
              "NymDispatch handle=5 -> 0\n"
              "NymDispatch handle=5 -> 9\n"
              "NymClose handle=5 -> 0\n"
              "NymAccept argc=2 -> 1\n"
              "NymInstallFunction name=\"ZQEL_WRITE_FILE\" -> 0\n"
              "NymDispatch handle=1 -> 1\n"
              "NymClose handle=1 -> 0\n"
              "exhausted NymAccept\n");
}

// After the refusal the handle goes to NymAbort, with neither a dispatch nor a NymClose. Status 1
// instead of kScriptExhausted shows that no new registration was tried.
TEST_F(Lifecycle, RefusedInstallationAbortsAndEndsWithStatus1) {
    const ProcessResult result =
        run({"-ahost.nymfiler"}, "NymAccept result=3\nNymInstallFunction result=2\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(journal_outline(),
              "NymAccept argc=2 -> 3\n"
              "NymInstallFunction name=\"ZQEL_WRITE_FILE\" -> 2\n"
              "NymAbort handle=3 text=\"Initialization error\" -> 0\n");
}

// Wherever the library calls the error handler, the process ends with
// status 1 at once: nothing printed, no retry wait, no restart.
TEST_F(Lifecycle, ErrorHandlerEndsTheProcessSilently) {
    // The outlines stop at the ErrorHandler entry. The first therefore has no sleep after the
    // refusal, and the second has no NymClose after the dispatch.
    struct Case {
        const char *name;
        const char *script;
        const char *outline;
    };
    const Case cases[] = {
        {"during refused registration", "NymAccept result=0 key=\"K\" handler=\"NymAccept\"\n",
         "NymAccept argc=2 -> 0\nErrorHandler text=\"NymAccept\"\n"},
        {"at the end of a connection", "NymDispatch result=1 handler=\"NymDispatch\"\n",
         "NymAccept argc=2 -> 1\n"
         "NymInstallFunction name=\"ZQEL_WRITE_FILE\" -> 0\n"
         "NymDispatch handle=1 -> 1\n"
         "ErrorHandler text=\"NymDispatch\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run({"-ahost.nymfiler"}, c.script);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(journal_outline(), c.outline);
    }
}

// Standard output into a pipe must not hold lines back in a block buffer,
// where a killing signal would lose them. Here the file size limit kills
// the server (SIGXFSZ) while it writes a file.
TEST_F(Lifecycle, LinesPrintedBeforeAKillingSignalReachThePipe) {
    // Twenty records of 80 bytes make 1600 bytes, well over the limit of 512 set below.
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "  line FILEDATA \"record\"\n";
    // The refusal comes first so that lines are already printed when the signal strikes; the
    // second registration is granted by default and the call is then delivered.
    const std::string script =
        "NymAccept result=0 key=\"K\"\n"
        "NymDispatch call=\"ZQEL_WRITE_FILE\"\n"
        "  param FILE \"big.dat\"\n"
        "  table FILEDATA\n" +
        lines;
    const ProcessResult result = run_with_file_size_limit({"-ahost.nymfiler"}, script, 512);
    // A process killed by a signal is reported as 128 plus the signal number. Such a death flushes
    // no stdio buffers, so the expected output can only have been written out earlier.
    EXPECT_EQ(result.status, 128 + SIGXFSZ);
    EXPECT_EQ(result.out, "NymAccept failed.\n" + last_error_block("K", "", "", "") +
                              "Waiting one minute before retrying.\n");
}

}  // namespace
