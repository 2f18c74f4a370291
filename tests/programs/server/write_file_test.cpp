// ZQEL_WRITE_FILE as the stand-in delivers calls of it: what lands in the
// file, what goes back to the caller, and how a failing call ends.
#include <cerrno>
#include <cstring>

#include "expected_texts.h"
#include "filer_fixture.h"

namespace {

// Scripted calls of the function are run through the server, and the tests compare the files left
// in the work directory and the journal entries. A call whose handler returns leaves a
// FunctionHandler entry with its result, and the server carries on until the script is exhausted.
// A failing call ends inside the handler: NymAbort is the last entry and the process ends with
// status 1. Two case tables drive these outcomes, each case giving the files before, the script
// and the files after; separate tests check the documentation text and the reply.
const char kHandlerServed[] = "FunctionHandler name=\"ZQEL_WRITE_FILE\" handle=1 -> 0\n";

// One call of ZQEL_WRITE_FILE; body holds the param/table/line lines.
std::string call_script(const std::string &body, const std::string &steps_before = {}) {
    // steps_before sets results for library calls made while the call is served, such as
    // "NymGetData result=5\n", and so stands ahead of the dispatch step.
    return steps_before + "NymDispatch call=\"ZQEL_WRITE_FILE\"\n" + body;
}

// A FILEDATA line as written to the file: blank-filled to width.
std::string record(const std::string &text, std::size_t width = 80) {
    // The text must not be longer than width: the subtraction is unsigned and would wrap to a huge
    // count. For "abc" it adds 77 blanks.
    return text + std::string(width - text.size(), ' ');
}

// The table line has to come first, as the line entries fill that table. With no width given the
// records are 80 bytes, so 1000 lines make 80000 bytes.
std::string many_lines(int count) {
    std::string lines = "  table FILEDATA\n";
    for (int i = 0; i < count; ++i) lines += "  line FILEDATA \"line " + std::to_string(i) + "\"\n";
    return lines;
}

// The parts add up to 100 + 1 + 100 + 1 + 54 = 256 characters, filling FILE with no trailing
// blank. The slashes keep each component below the usual limit of 255 bytes for one file name.
const std::string kLongName =
    std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(54, 'c');

using WriteFile = FilerTest;

TEST_F(WriteFile, InstalledWithItsDocumentationText) {
    run({"-ahost.nymfiler"}, "");
    const std::vector<std::string> installs = entries_starting("NymInstallFunction ");
    ASSERT_EQ(installs.size(), 1u);
    const std::string prefix = "NymInstallFunction name=\"ZQEL_WRITE_FILE\" documentation=";
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    ASSERT_EQ(installs[0].rfind(prefix, 0), 0u) << installs[0];
    // The prefix ends at the equals sign, so the rest begins with the opening quote that unquote
    // expects.
    const std::string documentation = unquote(installs[0].substr(prefix.size()));
    EXPECT_EQ(documentation, kExpectedWriteFileDocumentation);
    // The fixed length also catches a change made to the expected text and the program alike.
    EXPECT_EQ(documentation.size(), 328u);
}

// Calls that are served: the files in the work directory afterwards, and
// the handler's result for the library.
struct ServedCase {
    // This becomes part of the test's name, so it must be unique and consist of letters, digits
    // and underscores.
    const char *id;
    FileMap before;
    // Directories needed by a nested FILE name; the server does not create them, as the
    // DirectoryMissing case below shows.
    std::vector<std::string> dirs;
    std::string script;
    // The complete content of the work directory, so an unexpected extra file fails the case as
    // well.
    FileMap after;
    int handler_result;
};

// FILE is left out here so that each case can put its own parameters in front.
const std::string kOneLine = "  table FILEDATA\n  line FILEDATA \"abc\"\n";

// The entries use kLongName and kOneLine, which must stay defined above, since objects in one
// source file are initialized in order. The text with a null byte is built with its length 7,
// because a plain C string would end after "a\nb". In the table of width 5, "ab" is filled to "ab
// " and "abcdefgh" is cut to "abcde", which gives 15 bytes with no separators.
const ServedCase kServedCases[] = {
    {"TrailingBlanksCut",
     {},
     {},
     call_script("  param FILE \"out.dat   \"\n" + kOneLine),
     {{"out.dat", record("abc")}},
     0},
    {"LeadingAndInnerBlanksKept",
     {},
     {},
     call_script("  param FILE \"  in ner.dat \"\n" + kOneLine),
     {{"  in ner.dat", record("abc")}},
     0},
    {"NameOf256CharactersUsedWhole",
     {},
     {std::string(100, 'a') + "/" + std::string(100, 'b')},
     call_script("  param FILE \"" + kLongName + "\"\n" + kOneLine),
     {{kLongName, record("abc")}},
     0},
    {"AppendUpperXAppends",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n  param APPEND \"X\"\n" + kOneLine),
     {{"f", "OLD" + record("abc")}},
     0},
    {"AppendUpperXCreatesMissingFile",
     {},
     {},
     call_script("  param FILE \"f\"\n  param APPEND \"X\"\n" + kOneLine),
     {{"f", record("abc")}},
     0},
    {"AppendLowerXReplaces",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n  param APPEND \"x\"\n" + kOneLine),
     {{"f", record("abc")}},
     0},
    {"AppendBlankReplaces",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n  param APPEND \" \"\n" + kOneLine),
     {{"f", record("abc")}},
     0},
    {"AppendUnfilledReplaces",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n" + kOneLine),
     {{"f", record("abc")}},
     0},
    {"NoTableInWriteModeEmptiesFile",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n"),
     {{"f", ""}},
     0},
    {"NoTableInAppendModeKeepsFile",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n  param APPEND \"X\"\n"),
     {{"f", "OLD"}},
     0},
    {"NoTableInAppendModeCreatesFile",
     {},
     {},
     call_script("  param FILE \"f\"\n  param APPEND \"X\"\n"),
     {{"f", ""}},
     0},
    {"LineBreaksAndNullBytesWrittenUnchanged",
     {},
     {},
     call_script("  param FILE \"f\"\n  table FILEDATA\n  line FILEDATA \"a\\nb\\0c\\r\\n\"\n"),
     {{"f", record(std::string("a\nb\0c\r\n", 7))}},
     0},
    {"TwoLinesOf80Give160Bytes",
     {},
     {},
     call_script("  param FILE \"f\"\n  table FILEDATA\n  line FILEDATA \"x\"\n  line FILEDATA \"\"\n"),
     {{"f", record("x") + record("")}},
     0},
    {"ThreeLinesOf5Give15Bytes",
     {},
     {},
     call_script("  param FILE \"f\"\n  table FILEDATA 5\n  line FILEDATA \"12345\"\n"
                 "  line FILEDATA \"ab\"\n  line FILEDATA \"abcdefgh\"\n"),
     {{"f", "12345ab   abcde"}},
     0},
    {"TableWithoutLinesGivesEmptyFile",
     {{"f", "OLD"}},
     {},
     call_script("  param FILE \"f\"\n  table FILEDATA\n"),
     {{"f", ""}},
     0},
    {"RefusedGetDataOpensNothing",
     {},
     {},
     call_script("  param FILE \"f\"\n" + kOneLine, "NymGetData result=5\n"),
     {},
     5},
    {"RefusedSendDataResultReturned",
     {},
     {},
     call_script("  param FILE \"f\"\n" + kOneLine, "NymSendData result=7\n"),
     {{"f", record("abc")}},
     7},
};

// GoogleTest finds this through the argument's namespace and shows the id in messages instead of
// the raw bytes of the struct.
void PrintTo(const ServedCase &c, std::ostream *os) {
    *os << c.id;
}

class ServedCall : public FilerTest, public ::testing::WithParamInterface<ServedCase> {};

TEST_P(ServedCall, WritesTheRecords) {
    const ServedCase &c = GetParam();
    for (const auto &[name, content] : c.before) make_file(name, content);
    for (const std::string &dir : c.dirs) make_dir(dir);
    const ProcessResult result = run({"-ahost.nymfiler"}, c.script);
    // This also holds for handler results 5 and 7: a refused receive or send is returned to the
    // library and does not end the process with status 1.
    EXPECT_EQ(result.status, kScriptExhausted);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(work_files(), c.after);
    // Comparing the whole list also demands that the handler ran exactly once.
    EXPECT_EQ(entries_starting("FunctionHandler "),
              std::vector<std::string>{"FunctionHandler name=\"ZQEL_WRITE_FILE\" handle=1 -> " +
                                       std::to_string(c.handler_result) + "\n"});
    EXPECT_TRUE(entries_starting("NymAbort ").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServedCall, ::testing::ValuesIn(kServedCases),
                         [](const auto &test) { return std::string(test.param.id); });

// The reply carries no parameters and the received table as it came.
TEST_F(WriteFile, ReplyHasNoParametersAndTheSameTable) {
    run({"-ahost.nymfiler"}, call_script("  param FILE \"f\"\n  param APPEND \"X\"\n  table FILEDATA\n"
                                         "  line FILEDATA \"first\"\n  line FILEDATA \"second\\n\"\n"));
    const std::vector<std::string> received = entries_starting("NymGetData ");
    const std::vector<std::string> sent = entries_starting("NymSendData ");
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(sent.size(), 1u);
    // FILE arrives at its full width of 256: one character and 255 blanks.
    const std::string file_value = "\"f" + std::string(255, ' ') + "\"";
    // The table part is taken from the journal because it contains a handle whose value the test
    // does not fix.
    const std::string table_part = received[0].substr(received[0].find("  table "));
    // As table_part comes from this same entry, the comparison really checks only the lines before
    // it; the table is checked separately below.
    EXPECT_EQ(received[0],
              "NymGetData handle=1 -> 0\n"
              "  param name=\"FILE\" name_length=4 type=0 value_length=256 value=" +
                  file_value +
                  "\n"
                  "  param name=\"APPEND\" name_length=6 type=0 value_length=1 value=\"X\"\n" +
                  table_part);
    EXPECT_EQ(table_part.substr(0, table_part.find(" handle=")),
              "  table name=\"FILEDATA\" name_length=8 type=0 width=80");
    EXPECT_NE(table_part.find(" lines=2\n    line \"first"), std::string::npos) << table_part;
    // The equality includes the handle and leaves no room for param lines, so the server must send
    // back the very table it received.
    EXPECT_EQ(sent[0], "NymSendData handle=1 -> 0\n" + table_part);
    EXPECT_EQ(entries_starting("FunctionHandler "), std::vector<std::string>{kHandlerServed});
}

// Calls that fail: the text handed to NymAbort, status 1, nothing printed
// and no restart; the files as the failure left them.
struct FailingCase {
    const char *id;
    FileMap before;
    std::string script;
    // The whole text given to NymAbort, without the journal's quotes.
    std::string abort_text;
    FileMap after;
};

std::string with_marker(int error_number, int line) {
    return std::string(std::strerror(error_number)) + " (Line " + std::to_string(line) + " in nymfiler)";
}

// The marker tells which step failed: 395 the open, 454 a write, 470 the close. On Linux /dev/full
// accepts the open and fails writes with ENOSPC, so 80000 bytes fail while writing and a single
// record of 80 fails at the close. Being an absolute path, it leaves nothing in the work
// directory.
const FailingCase kFailingCases[] = {
    {"FileUnfilled", {}, call_script(kOneLine), "no filename given", {}},
    {"FileAllBlanks", {}, call_script("  param FILE \"    \"\n" + kOneLine), "no filename given", {}},
    {"DirectoryMissing",
     {},
     call_script("  param FILE \"missing/f\"\n" + kOneLine),
     with_marker(ENOENT, 395),
     {}},
    {"NameIsADirectory",
     {{"d/keep", "K"}},
     call_script("  param FILE \"d\"\n" + kOneLine),
     with_marker(EISDIR, 395),
     {{"d/keep", "K"}}},
    // More than any stdio buffer holds, so a record fails to be written.
    {"RecordNotWrittenWhole",
     {},
     call_script("  param FILE \"/dev/full\"\n" + many_lines(1000)),
     with_marker(ENOSPC, 454),
     {}},
    // Small enough to stay in the stream's buffer, so only the close writes
    // it; its failure must be reported, not taken for success.
    {"CloseFails", {}, call_script("  param FILE \"/dev/full\"\n" + kOneLine), with_marker(ENOSPC, 470), {}},
};

void PrintTo(const FailingCase &c, std::ostream *os) {
    *os << c.id;
}

class FailingCall : public FilerTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingCall, AbortsAndEndsTheServer) {
    const FailingCase &c = GetParam();
    for (const auto &[name, content] : c.before) {
        // For "d/keep" the part before the last slash, "d", is created first, which also provides
        // the directory that the call then names as its file.
        if (name.find('/') != std::string::npos) make_dir(name.substr(0, name.rfind('/')));
        make_file(name, content);
    }
    const ProcessResult result = run({"-ahost.nymfiler"}, c.script);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> entries = journal_entries();
    // Stops the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(entries.empty());
    // Being the last entry, it also shows that no close and no new registration follow the abort.
    EXPECT_EQ(entries.back(), "NymAbort handle=1 text=\"" + c.abort_text + "\" -> 0\n");
    EXPECT_TRUE(entries_starting("NymSendData ").empty());
    // This entry carries the handler's result, so its absence shows that the process ended before
    // the handler returned.
    EXPECT_TRUE(entries_starting("FunctionHandler ").empty());
    EXPECT_EQ(work_files(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingCall, ::testing::ValuesIn(kFailingCases),
                         [](const auto &test) { return std::string(test.param.id); });

}  // namespace
