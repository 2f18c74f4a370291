// Bytes that a peer chooses and nymfiler passes on: the fields of the
// library's last error, printed in the "Last Error:" block (control bytes
// as \xNN, so a peer cannot steer the terminal that shows the server's
// output nor forge lines of its log), and a FILE value holding a NUL byte,
// which would otherwise write the file named by the part before it.
#include <ostream>

#include "filer_fixture.h"
#include "peer_bytes.h"

namespace {

// The four fields as script texts and as the block must show them.
struct ErrorTexts {
    const char *name;
    std::string sent[4];
    std::string printed[4];
};

const ErrorTexts kErrorTexts[] = {
    {"terminal_escapes",
     {R"(\x1b[2J\x1b]0;pwned\x07)", "s", R"(m\x1b[31m)", "i"},
     {R"(\x1B[2J\x1B]0;pwned\x07)", "s", R"(m\x1B[31m)", "i"}},
    {"line_breaks_cannot_forge_lines",
     {"k", R"(s\n  Message:forged)", R"(\r\t)", R"(i\n)"},
     {"k", R"(s\x0A  Message:forged)", R"(\x0D\x09)", R"(i\x0A)"}},
    {"every_control_byte",
     {"", "", as_sent(all_control_bytes()), ""},
     {"", "", as_printed(all_control_bytes()), ""}},
    {"ordinary_text_unchanged",
     {"NYM_ERROR_CLOSED", "%s %d", R"(a\\x41 ~!)", "0"},
     {"NYM_ERROR_CLOSED", "%s %d", R"(a\x41 ~!)", "0"}},
    {"bytes_from_0x80_unchanged",
     {R"(\x80)", R"(\xc3\xa9)", R"(\xff)", ""},
     {"\x80", "\xc3\xa9", "\xff", ""}},
    {"full_fields_of_control_bytes",
     {as_sent(std::string(32, '\x1b')), as_sent(std::string(127, '\x07')), as_sent(std::string(255, '\x7f')),
      as_sent(std::string(127, '\x0a'))},
     {as_printed(std::string(32, '\x1b')), as_printed(std::string(127, '\x07')),
      as_printed(std::string(255, '\x7f')), as_printed(std::string(127, '\x0a'))}},
};

void PrintTo(const ErrorTexts &c, std::ostream *os) {
    *os << c.name;
}

std::string error_words(const std::string (&fields)[4]) {
    return " key=\"" + fields[0] + "\" status=\"" + fields[1] + "\" message=\"" + fields[2] +
           "\" internal=\"" + fields[3] + "\"";
}

class LastErrorText : public FilerTest, public ::testing::WithParamInterface<ErrorTexts> {};

// The block after a refused registration and the one after an ended
// connection.
TEST_P(LastErrorText, ControlBytesPrintedAsHex) {
    const ErrorTexts &c = GetParam();
    const std::string script =
        "NymAccept result=0" + error_words(c.sent) + "\nNymDispatch result=1" + error_words(c.sent) + "\n";
    const ProcessResult result = run({"-ahost.nymfiler"}, script);
    const std::string block = last_error_block(c.printed[0], c.printed[1], c.printed[2], c.printed[3]);
    EXPECT_EQ(result.out, "NymAccept failed.\n" + block + "Waiting one minute before retrying.\n" +
                              "Tarvo closed the connection.\n" + block + "Trying to re-start.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, kScriptExhausted);
    for (char byte : result.out) {
        EXPECT_FALSE(byte != '\n' && (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LastErrorText, ::testing::ValuesIn(kErrorTexts),
                         [](const auto &test) { return std::string(test.param.name); });

// FILE values and how the call ends: aborted with text (nothing written, the
// server ends with status 1), or served (empty text) writing the file named.
struct FileValue {
    const char *name;
    std::string sent;        // script text of FILE; none: FILE not sent
    std::string abort_text;  // empty: served
    FileMap after;
};

const char kNulRefused[] = "file name contains a NUL byte";
const char kEmptyRefused[] = "no filename given";

// A FILEDATA line as written to the file: blank-filled to width 80.
std::string record(const std::string &text) {
    return text + std::string(80 - text.size(), ' ');
}

// 256 characters naming report.txt.
const std::string kFullWidthName = [] {
    std::string name;
    for (int i = 0; i < 123; ++i) name += "./";
    return name + "report.txt";
}();

const FileValue kFileValues[] = {
    {"nul_inside", R"(report.txt\0.bak)", kNulRefused, {}},
    {"nul_at_end", R"(report.txt\0)", kNulRefused, {}},
    {"nul_before_trailing_blanks", R"(report.txt\0   )", kNulRefused, {}},
    {"nul_first", R"(\0report.txt)", kNulRefused, {}},
    {"nul_alone", R"(\0)", kNulRefused, {}},
    {"nul_after_leading_blank", R"( \0x)", kNulRefused, {}},
    {"nul_in_last_position", std::string(255, 'a') + R"(\0)", kNulRefused, {}},
    {"two_nuls", R"(a\0\0b)", kNulRefused, {}},
    // A FILE that was not sent leaves the buffer all null characters, as
    // does a value of 256 NUL bytes: no name at all.
    {"not_sent", "", kEmptyRefused, {}},
    {"all_256_nuls", as_sent(std::string(256, '\0')), kEmptyRefused, {}},
    {"only_blanks", "    ", kEmptyRefused, {}},
    // A NUL past the 256 bytes of the field is cut off with it.
    {"nul_past_the_field", kFullWidthName + R"(\0.bak)", "", {{"report.txt", record("abc")}}},
    {"ordinary_name", "report.txt  ", "", {{"report.txt", record("abc")}}},
};

void PrintTo(const FileValue &c, std::ostream *os) {
    *os << c.name;
}

class FileValueTest : public FilerTest, public ::testing::WithParamInterface<FileValue> {};

TEST_P(FileValueTest, NulByteRefused) {
    const FileValue &c = GetParam();
    std::string script = "NymDispatch call=\"ZQEL_WRITE_FILE\"\n";
    if (!c.sent.empty()) script += "  param FILE \"" + c.sent + "\"\n";
    script += "  table FILEDATA\n  line FILEDATA \"abc\"\n";
    const ProcessResult result = run({"-ahost.nymfiler"}, script);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(work_files(), c.after);
    if (c.abort_text.empty()) {
        EXPECT_EQ(result.status, kScriptExhausted);
        EXPECT_TRUE(entries_starting("NymAbort ").empty());
        EXPECT_EQ(entries_starting("NymSendData ").size(), 1u);
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> entries = journal_entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), "NymAbort handle=1 text=\"" + c.abort_text + "\" -> 0\n");
        EXPECT_TRUE(entries_starting("NymSendData ").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileValueTest, ::testing::ValuesIn(kFileValues),
                         [](const auto &test) { return std::string(test.param.name); });

// The file that the part before the NUL names is neither created nor, when
// it exists, emptied or appended to.
TEST_F(FilerTest, NulByteLeavesTheNamedFileAlone) {
    for (const char *append : {"X", " "}) {
        SCOPED_TRACE(append);
        make_file("report.txt", "OLD");
        const ProcessResult result =
            run({"-ahost.nymfiler"}, std::string("NymDispatch call=\"ZQEL_WRITE_FILE\"\n"
                                                 "  param FILE \"report.txt\\0.bak\"\n"
                                                 "  param APPEND \"") +
                                         append + "\"\n  table FILEDATA\n  line FILEDATA \"abc\"\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(work_files(), (FileMap{{"report.txt", "OLD"}}));
    }
}

}  // namespace
