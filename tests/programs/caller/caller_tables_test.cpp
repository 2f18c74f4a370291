// -T options and table files: what the tables hold when the call is made
// and what is written after it.
#include "caller_fixture.h"

namespace {

// Accepted -T options. The call returns the tables as they were sent, unless
// the script replaces them.
struct TableCase {
    const char *name;
    Args tables;           // -T options (after -F F)
    Files files;           // written before the run
    // Shared by all tables of the run: the first r=- takes everything, so with x and y as input
    // table A gets 2 lines and B gets 0.
    std::string input;     // standard input
    std::string script;    // stand-in script
    // Built with table() and line(), in the order of the -T options. Two options may name the same
    // table; each still gives its own entry.
    std::string lists;     // the list lines of NymCallReceive
    // The order of the specs decides what is left. With r=data,w=data the file is read before it
    // is emptied, so two lines reach the call; with w=data,r=data it is already empty when read,
    // and the table has 0 lines.
    Files expected_files;  // content after the run
    std::string out;       // standard output
    // Defaulted so that rows can leave it out. The third_spec_ignored row uses it to show that w=c
    // never creates a file.
    Args absent = {};      // files that must not exist after the run
};

class TableOptionTest : public CallerTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableOptionTest, FillsSendsAndWrites) {
    const TableCase &c = GetParam();
    for (const auto &[name, content] : c.files) write_file(name, content);
    Args args = {"-F", "F"};
    // The options go in as separate arguments after -F F, so a row can hold several -T options.
    args.insert(args.end(), c.tables.begin(), c.tables.end());
    const ProcessResult r = run(args, c.script, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    // Shows what was sent, before the script's lines replace it; the files and standard output
    // checked around it show what came back.
    EXPECT_EQ(journal_lists("NymCallReceive"), c.lists);
    for (const auto &[name, content] : c.expected_files) EXPECT_EQ(read_file(name), content) << name;
    for (const auto &name : c.absent) EXPECT_FALSE(file_exists(name)) << name;
}

// Builds the journal's entry for one table: table("T", 3, 2) gives name_length=1, width=3 and
// lines=2. The handle is expected as #, so no row depends on its number.
std::string table(const std::string &name, int width, int lines) {
    return "table name=\"" + name + "\" name_length=" + std::to_string(name.size()) +
           " type=0 width=" + std::to_string(width) + " handle=# mode=0 lines=" + std::to_string(lines) +
           "\n";
}
// Adds no padding: bytes must already be filled or cut to the table's width, as in line("bc ") for
// width 3.
std::string line(const std::string &bytes) {
    return "  line \"" + bytes + "\"\n";
}

// A text line is taken in pieces of at most 3999 characters, and each piece becomes a table line
// of its own.
const std::string k3999(3999, 'a');
// With the six characters of "T,5,w=" in front, this makes an option value of exactly 255, the
// longest accepted.
const std::string k249(249, 'n');

// 3999 letters and a newline give two lines, because the newline is left over as an empty second
// piece; 7998 letters and bc give three: aaa, aaa and "bc ". A NUL hides the rest of its line, so
// ab, NUL, cd arrives as ab; that row passes its length, 11, because the string would otherwise
// end at the first NUL. Lines returned by the script obey the width too: a, bcdef and an empty
// line at width 3 are written as nine bytes.
const TableCase kTableCases[] = {
    {"short_empty_and_long_lines",
     {"-T", "ITAB,10,r=in"},
     {{"in", "abc\n\nabcdefghijklmno\n"}},
     "",
     "",
     table("ITAB", 10, 3) + line("abc       ") + line("          ") + line("abcdefghij"),
     {},
     ""},
    {"last_line_without_newline",
     {"-T", "T,3,r=in"},
     {{"in", "a\nbcde"}},
     "",
     "",
     table("T", 3, 2) + line("a  ") + line("bcd"),
     {},
     ""},
    {"empty_file", {"-T", "T,3,r=in,w=out"}, {{"in", ""}}, "", "", table("T", 3, 0), {{"out", ""}}, ""},
    {"line_of_3999_then_newline",
     {"-T", "T,3,r=in"},
     {{"in", k3999 + "\n"}},
     "",
     "",
     table("T", 3, 2) + line("aaa") + line("   "),
     {},
     ""},
    {"line_longer_than_3999",
     {"-T", "T,3,r=in"},
     {{"in", k3999 + k3999 + "bc\n"}},
     "",
     "",
     table("T", 3, 3) + line("aaa") + line("aaa") + line("bc "),
     {},
     ""},
    {"nul_bytes_end_lines",
     {"-T", "T,5,r=in"},
     {{"in", std::string("\0abc\nab\0cd\n", 11)}},
     "",
     "",
     table("T", 5, 2) + line("     ") + line("ab   "),
     {},
     ""},
    {"width_with_trailing_text",
     {"-T", "T,10x,r=in"},
     {{"in", "a\n"}},
     "",
     "",
     table("T", 10, 1) + line("a         "),
     {},
     ""},
    {"width_with_blank_and_sign",
     {"-T", "T, +4,r=in"},
     {{"in", "a\n"}},
     "",
     "",
     table("T", 4, 1) + line("a   "),
     {},
     ""},
    {"largest_width", {"-T", "T,2147483647,r=in"}, {{"in", ""}}, "", "", table("T", 2147483647, 0), {}, ""},
    {"stray_commas",
     {"-T", ",T,,4,,r=in,"},
     {{"in", "a\n"}},
     "",
     "",
     table("T", 4, 1) + line("a   "),
     {},
     ""},
    {"third_spec_ignored",
     {"-T", "T,2,r=a,w=b,w=c"},
     {{"a", "xy\n"}},
     "",
     "",
     table("T", 2, 1) + line("xy"),
     {{"b", "xy"}},
     "",
     {"c"}},
    {"dash_names_are_files",
     {"-T", "T,2,r=--,w=-x"},
     {{"--", "ab\n"}},
     "",
     "",
     table("T", 2, 1) + line("ab"),
     {{"-x", "ab"}},
     ""},
    {"value_of_255_characters", {"-T", "T,5,w=" + k249}, {}, "", "", table("T", 5, 0), {{k249, ""}}, ""},
    {"standard_input_and_output",
     {"-T", "T,4,r=-,w=-"},
     {},
     "ab\ncdefg\n",
     "",
     table("T", 4, 2) + line("ab  ") + line("cdef"),
     {},
     "ab  cdef"},
    {"two_tables_on_standard_output",
     {"-T", "A,5,w=-", "-T", "B,7,w=-"},
     {},
     "",
     "NymCallReceive\n  table A\n  line A \"a1\"\n  line A \"a2\"\n  table B\n  line B \"b1\"\n",
     table("A", 5, 0) + table("B", 7, 0),
     {},
     "a1   a2   b1     "},
    {"second_standard_input_reads_nothing",
     {"-T", "A,2,r=-", "-T", "B,2,r=-"},
     {},
     "x\ny\n",
     "",
     table("A", 2, 2) + line("x ") + line("y ") + table("B", 2, 0),
     {},
     ""},
    {"same_file_read_into_two_tables",
     {"-T", "A,2,r=in", "-T", "A,3,r=in"},
     {{"in", "xy\n"}},
     "",
     "",
     table("A", 2, 1) + line("xy") + table("A", 3, 1) + line("xy "),
     {},
     ""},
    {"read_then_write_same_file",
     {"-T", "T,4,r=data,w=data"},
     {{"data", "ab\ncd\n"}},
     "",
     "NymCallReceive\n  table T\n  line T \"wxyz\"\n",
     table("T", 4, 2) + line("ab  ") + line("cd  "),
     {{"data", "wxyz"}},
     ""},
    {"write_then_read_same_file",
     {"-T", "T,4,w=data,r=data"},
     {{"data", "ab\ncd\n"}},
     "",
     "",
     table("T", 4, 0),
     {{"data", ""}},
     ""},
    {"result_of_n_lines_gives_n_records",
     {"-T", "T,3,w=out"},
     {},
     "",
     "NymCallReceive\n  table T\n  line T \"a\"\n  line T \"bcdef\"\n  line T \"\"\n",
     table("T", 3, 0),
     {{"out", "a  bcd   "}},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Caller, TableOptionTest, ::testing::ValuesIn(kTableCases), CaseName());

// Refused -T options: the message, whether the usage text follows, and the
// files the option had created or emptied before it was refused.
struct TableErrorCase {
    const char *name;
    std::string value;
    std::string err;
    bool usage;
    // Contents after the refusal. The file full starts with old text, so an empty string here
    // proves that w=full had already taken effect.
    Files expected_files;
    Args absent;
};

class TableErrorTest : public CallerTest, public ::testing::WithParamInterface<TableErrorCase> {};

TEST_P(TableErrorTest, EndsRunBeforeConnection) {
    const TableErrorCase &c = GetParam();
    write_file("in", "abc\n");
    // Needs some content, otherwise a file emptied by the option would look the same as an
    // untouched one.
    write_file("full", "old content\n");
    const ProcessResult r = run({"-F", "F", "-T", c.value});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.usage ? kUsageText : "");
    // An empty journal means that not even NymOpen was reached.
    EXPECT_EQ(journal(), "");
    for (const auto &[name, content] : c.expected_files) EXPECT_EQ(read_file(name), content) << name;
    for (const auto &name : c.absent) EXPECT_FALSE(file_exists(name)) << name;
}

// For refusals of the option's form: the message repeats the whole value, not just the bad part,
// and the usage text follows. Failed opens are written out in full below, as they print no usage
// text.
TableErrorCase format_error(const char *name, const std::string &value, Files files = {}, Args absent = {}) {
    return {name, value, "format error : " + value + "\n", true, std::move(files), std::move(absent)};
}

// Crosses the 255th character in its file name: neither the whole name
// nor the cut one may be created.
const std::string kLongValue = "T,5,w=" + std::string(250, 'n');

// 2147483647 is accepted above, so 2147483648 is the first width too large; the absent out shows
// that the width is judged before any file is opened. Specs are carried out one by one, so
// w=full,q empties full before q is refused. kLongValue has 6 + 250 = 256 characters, one too
// many. An empty file name leaves the message without a name and colon in front.
const TableErrorCase kTableErrorCases[] = {
    format_error("width_zero", "T,0,r=in"),
    format_error("width_negative", "T,-5,r=in"),
    format_error("width_not_a_number", "T,abc,r=in"),
    format_error("width_above_int32", "T,2147483648,w=out", {}, {"out"}),
    format_error("width_far_above_int32", "T,99999999999999999999999,w=out", {}, {"out"}),
    format_error("width_below_int32", "T,-2147483649,w=out", {}, {"out"}),
    format_error("no_spec", "T,10"),
    format_error("only_name", "T"),
    format_error("upper_case_letter", "T,10,R=in"),
    format_error("spec_without_equals", "T,10,r"),
    format_error("second_spec_after_file_read", "T,10,r=in,x=y"),
    format_error("second_spec_after_file_emptied", "T,10,w=full,q", {{"full", ""}}),
    format_error("value_longer_than_255", kLongValue, {}, {std::string(250, 'n'), std::string(249, 'n')}),
    {"input_missing", "T,5,r=missing", "missing: No such file or directory\n", false, {}, {}},
    {"input_name_empty", "T,5,r=", "No such file or directory\n", false, {}, {}},
    {"output_in_missing_directory",
     "T,5,w=nodir/out",
     "nodir/out: No such file or directory\n",
     false,
     {},
     {}},
    {"second_open_fails_after_first_emptied",
     "T,5,w=full,r=missing",
     "missing: No such file or directory\n",
     false,
     {{"full", ""}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Caller, TableErrorTest, ::testing::ValuesIn(kTableErrorCases), CaseName());

// Tables larger than the blocks in which table files are read and written:
// from a file and from standard input (named twice, with a file read in
// between), to a file and to standard output, every record as the text
// lines give it.
TEST_F(CallerTest, TablesLargerThanTheReadAndWriteBlocks) {
    std::string text;
    std::string records;
    // Runs until the text holds at least 3 MiB (3 << 20 = 3145728 bytes).
    for (int n = 0; text.size() < 3u << 20; ++n) {
        const std::string line = std::to_string(n) + std::string(n % 10 == 0 ? n % 70 : 90, 'x');
        text += line + "\n";
        // Adding 80 blanks before taking the first 80 characters pads and cuts in one step,
        // whatever the length.
        records += (line + std::string(80, ' ')).substr(0, 80);
    }
    write_file("in", text);
    write_file("small", "s\n");
    // The same text is fed twice, through standard input for A and through the file in for D. C
    // names standard input again after A has used it up.
    const ProcessResult r = run(
        {"-F", "F", "-T", "A,80,r=-,w=-", "-T", "B,2,r=small", "-T", "C,80,r=-,w=c", "-T", "D,80,r=in,w=d"},
        "", text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compared inside EXPECT_TRUE so that a failure reports the size instead of printing megabytes
    // of records.
    EXPECT_TRUE(r.out == records) << "standard output: " << r.out.size() << " bytes";
    // Nothing was left on standard input for C, so its output has no records.
    EXPECT_EQ(read_file("c"), "");
    EXPECT_TRUE(read_file("d") == records) << "d: " << read_file("d").size() << " bytes";
}

}  // namespace
