// nymfiler with its standard output as the journal's stream: each line
// with its priority, the version at start, a line per call, the reason
// before it ends; and --version. Without the journal (any other file
// named, or none) the output is the fixed text, byte for byte.
#include "filer_fixture.h"
#include "nym_version.h"

namespace {

using Journal = FilerTest;

const std::string kStart =
    std::string("<6>nymfiler ") + NYM_VERSION + " (libnym32 " + NYM_VERSION + ") starting\n";

// The seven restart lines at one priority, with the last error's key and
// message.
std::string restart_lines(const std::string &prefix, const std::string &key, const std::string &message) {
    return prefix + "Tarvo closed the connection.\n" + prefix + "Last Error:\n" + prefix + "  Key:" + key +
           "\n" + prefix + "  Status:\n" + prefix + "  Message:" + message + "\n" + prefix + "  Intstat:\n" +
           prefix + "Trying to re-start.\n";
}

// A call of ZQEL_WRITE_FILE with the lines given below it.
std::string call(const std::string &file, const std::string &append, int lines) {
    std::string step = "NymDispatch call=\"ZQEL_WRITE_FILE\"\n  param FILE \"" + file + "\"\n";
    if (!append.empty()) step += "  param APPEND \"" + append + "\"\n";
    step += "  table FILEDATA\n";
    for (int i = 0; i < lines; ++i) step += "  line FILEDATA \"line " + std::to_string(i) + "\"\n";
    return step;
}

const char kClosed[] =
    "NymDispatch result=1 key=\"NYM_ERROR_CLOSED\" message=\"connection closed by gateway\"\n";

struct JournalCase {
    const char *name;
    std::string script;
    std::string out;  // after the start line
    int status;
};

TEST_F(Journal, LinesCarryTheirPriorityAndSayWhatWasDone) {
    make_dir("sub");
    const JournalCase cases[] = {
        {"an ordinary session: the call at info, the restart at debug",
         call("sub/out.txt", "", 2) + call("log.txt", "X", 1) + kClosed,
         "<6>ZQEL_WRITE_FILE wrote 2 lines (160 bytes) into \"sub/out.txt\"\n"
         "<6>ZQEL_WRITE_FILE appended 1 line (80 bytes) to \"log.txt\"\n" +
             restart_lines("<7>", "NYM_ERROR_CLOSED", "connection closed by gateway"),
         kScriptExhausted},
        {"no table: nothing written",
         "NymDispatch call=\"ZQEL_WRITE_FILE\"\n  param FILE \"empty\"\n" + std::string(kClosed),
         "<6>ZQEL_WRITE_FILE wrote 0 lines (0 bytes) into \"empty\"\n" +
             restart_lines("<7>", "NYM_ERROR_CLOSED", "connection closed by gateway"),
         kScriptExhausted},
        {"closed before any call: info", kClosed,
         restart_lines("<6>", "NYM_ERROR_CLOSED", "connection closed by gateway"), kScriptExhausted},
        {"a session that failed: warning",
         call("a", "", 1) + "NymDispatch result=1 key=\"NYM_ERROR_TIMEOUT\" message=\"too slow\"\n",
         "<6>ZQEL_WRITE_FILE wrote 1 line (80 bytes) into \"a\"\n" +
             restart_lines("<4>", "NYM_ERROR_TIMEOUT", "too slow"),
         kScriptExhausted},
        {"refused registration: error",
         "NymAccept result=0 key=\"NYM_ERROR_NOT_ALLOWED\" message=\"no\"\n" + std::string(kClosed),
         "<3>NymAccept failed.\n<3>Last Error:\n<3>  Key:NYM_ERROR_NOT_ALLOWED\n<3>  Status:\n<3>  "
         "Message:no\n"
         "<3>  Intstat:\n<3>Waiting one minute before retrying.\n" +
             restart_lines("<6>", "NYM_ERROR_CLOSED", "connection closed by gateway"),
         kScriptExhausted},
        {"a name from a peer is quoted and escaped", call("x\\n\\\"y\\\\z\\x1b", "", 0) + kClosed,
         "<6>ZQEL_WRITE_FILE wrote 0 lines (0 bytes) into \"x\\x0A\\x22y\\x5Cz\\x1B\"\n" +
             restart_lines("<7>", "NYM_ERROR_CLOSED", "connection closed by gateway"),
         kScriptExhausted},
        {"a failed call: the reason before the end", call("missing/out", "", 1),
         "<3>ZQEL_WRITE_FILE \"missing/out\" failed: No such file or directory (Line 395 in nymfiler); the "
         "call "
         "is aborted and nymfiler ends with status 1\n",
         1},
        {"no file name", call("   ", "", 1),
         "<3>ZQEL_WRITE_FILE without a file name failed: no filename given; the call is aborted and nymfiler "
         "ends with status 1\n",
         1},
        {"installation refused", "NymInstallFunction result=2\n",
         "<3>nymfiler ends with status 1: installing ZQEL_WRITE_FILE was refused\n", 1},
        {"the library's error handler",
         "NymDispatch result=1 key=\"K\" message=\"lost \\\"it\\\"\" handler=\"NymDispatch\"\n",
         "<3>nymfiler ends with status 1: the library failed in \"NymDispatch\": \"lost \\x22it\\x22\"\n", 1},
    };
    for (const JournalCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run_into_journal({"-ahost.nymfiler"}, c.script);
        EXPECT_EQ(result.out, kStart + c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
    EXPECT_EQ(work_files().at("sub/out.txt").size(), 160u);
}

// A JOURNAL_STREAM that does not name the output file (inherited by a
// process whose output went elsewhere, or malformed) changes nothing: the
// fixed texts, nothing added.
TEST_F(Journal, AStreamOfAnotherFileLeavesTheFixedTexts) {
    const std::string script = "NymAccept result=0 key=\"K\"\n" + call("out", "", 1) + kClosed;
    const std::string fixed = "NymAccept failed.\n" + last_error_block("K", "", "", "") +
                              "Waiting one minute before retrying.\n" + "Tarvo closed the connection.\n" +
                              last_error_block("NYM_ERROR_CLOSED", "", "connection closed by gateway", "") +
                              "Trying to re-start.\n";
    for (const char *stream :
         {"1:1", "0:0", "journal", ":", "1:", "-1:-1", " 1:1", "99999999999999999999999:1"}) {
        SCOPED_TRACE(stream);
        const ProcessResult result = run_into_journal({"-ahost.nymfiler"}, script, stream);
        EXPECT_EQ(result.out, fixed);
        EXPECT_EQ(result.status, kScriptExhausted);
    }
}

// --version as the only argument: the versions, status 0, no library
// operation. With any other argument it goes to the registration as every
// argument does.
TEST_F(Journal, VersionAloneIsAnswered) {
    const ProcessResult alone = run({"--version"}, "");
    EXPECT_EQ(alone.out, std::string("nymfiler ") + NYM_VERSION + "\nlibnym32 " + NYM_VERSION + "\n");
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(journal(), "");

    for (const Args &args : {Args{"--version", "-t"}, Args{"-t", "--version"}, Args{"--version", ""}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const ProcessResult result = run(args, "");
        EXPECT_EQ(result.status, kScriptExhausted);
        EXPECT_EQ(result.out.find("nymfiler "), std::string::npos) << result.out;
        EXPECT_EQ(entries_starting("NymAccept argc=3 ").size(), 1u) << journal();
    }
}

}  // namespace
