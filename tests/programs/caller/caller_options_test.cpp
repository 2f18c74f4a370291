// The scan of -F, -E and -T and what it leaves over.
#include "caller_fixture.h"

namespace {

// Command lines that are accepted: what reaches NymCallReceive.
struct AcceptedCase {
    const char *name;
    Args args;
    // Compared byte for byte with the journal, final newline included, so it is built with CALL.
    const char *call;     // the NymCallReceive line
    // Lines in command-line order, joined into one string; empty when the case gives no -E.
    const char *exports;  // its export lines
};

// The parameter comes through WithParamInterface, not TestWithParam, because CallerTest is already
// a gtest fixture, used by the TEST_F tests below; TestWithParam would bring in a second Test
// base.
class AcceptedOptionsTest : public CallerTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedOptionsTest, ReachCall) {
    const AcceptedCase &c = GetParam();
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // The whole journal is compared, so an extra, missing or reordered operation fails the case
    // just as a wrong function name does.
    EXPECT_EQ(journal_operations(), std::string(kDefaultOpen) + c.call + "NymClose handle=1 -> 0\n");
    EXPECT_EQ(journal_lists("NymCallReceive"), c.exports);
}

#define CALL(f) "NymCallReceive handle=1 function=\"" f "\" -> 0\n"
// Both lengths are written by hand and turned into text by #, so they must be changed together
// with the strings. Spaces count: " Mixed Case " is 12. The arguments must be string literals,
// since adjacent EXPORTs merge into one expected text.
#define EXPORT(n, nl, v, vl) \
    "export name=\"" n "\" name_length=" #nl " type=0 value_length=" #vl " value=\"" v "\"\n"

// An option without an attached value takes the next argument whatever it looks like: in -F -E -E
// -Q=-y the first -E is the function name and the second is the option. The cut name has 26
// letters and 8 digits, 34 characters, of which the letters and 0123 remain.
const AcceptedCase kAcceptedCases[] = {
    {"separate_values", {"-F", "FUNC", "-E", "a=1"}, CALL("FUNC"), EXPORT("a", 1, "1", 1)},
    {"attached_values", {"-FFUNC", "-Ea=1"}, CALL("FUNC"), EXPORT("a", 1, "1", 1)},
    {"separate_value_beginning_with_dash", {"-F", "-E", "-E", "-Q=-y"}, CALL("-E"), EXPORT("-Q", 2, "-y", 2)},
    {"function_name_cut_to_30",
     {"-F", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567"},
     CALL("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"),
     ""},
    {"later_function_wins", {"-F", "FIRST", "-FSECOND"}, CALL("SECOND"), ""},
    {"export_split_at_first_equals", {"-F", "F", "-E", "a=b=c"}, CALL("F"), EXPORT("a", 1, "b=c", 3)},
    {"export_empty_value", {"-F", "F", "-E", "name="}, CALL("F"), EXPORT("name", 4, "", 0)},
    {"export_empty_name", {"-F", "F", "-E", "=value"}, CALL("F"), EXPORT("", 0, "value", 5)},
    {"export_kept_as_given",
     {"-F", "F", "-E", " Mixed Case = x ", "-E", "dup=1", "-E", "dup=2"},
     CALL("F"),
     EXPORT(" Mixed Case ", 12, " x ", 3) EXPORT("dup", 3, "1", 1) EXPORT("dup", 3, "2", 1)},
};

INSTANTIATE_TEST_SUITE_P(Caller, AcceptedOptionsTest, ::testing::ValuesIn(kAcceptedCases), CaseName());

// Command lines that end the run before any connection: the message on
// standard error, the usage text on standard output, status 1.
struct RefusedCase {
    const char *name;
    Args args;
    // Empty where the usage text alone is the answer: for -?, and for a missing or empty function
    // name.
    const char *err;
};

class RefusedOptionsTest : public CallerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOptionsTest, EndWithUsage) {
    const RefusedCase &c = GetParam();
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kUsageText);
    // An accepted run's journal begins with kDefaultOpen, so an empty one shows that nothing was
    // opened.
    EXPECT_EQ(journal(), "");
}

// The cases also fix which complaint wins. A malformed -E is reported even after an earlier
// unknown -q, the first of several leftovers is the one named, and a leftover is reported ahead of
// a missing function, as in version_twice.
const RefusedCase kRefusedCases[] = {
    {"usage_request", {"-?"}, ""},
    {"usage_request_after_function", {"-F", "F", "-?"}, ""},
    {"leftover_word", {"-F", "F", "word"}, "unknown option word\n"},
    {"lower_case_letter", {"-F", "F", "-e", "a=1"}, "unknown option -e\n"},
    {"other_letter_keeps_next_argument", {"-q", "-F", "F"}, "unknown option -q\n"},
    {"only_first_leftover_named", {"-F", "F", "one", "-two", "three"}, "unknown option one\n"},
    {"lone_dash", {"-F", "F", "-"}, "unknown option -\n"},
    // --version counts only as the one argument.
    {"version_after_function", {"-F", "F", "--version"}, "unknown option --version\n"},
    {"version_before_function", {"--version", "-F", "F"}, "unknown option --version\n"},
    {"version_twice", {"--version", "--version"}, "unknown option --version\n"},
    {"no_function", {"-E", "a=1"}, ""},
    {"empty_function", {"-F", ""}, ""},
    {"export_without_value", {"-F", "F", "-E"}, "missing value for option -E\n"},
    {"function_without_value", {"-F"}, "missing value for option -F\n"},
    {"table_without_value", {"-F", "F", "-T"}, "missing value for option -T\n"},
    {"export_without_equals", {"-F", "F", "-E", "novalue"}, "format error : novalue\n"},
    {"malformed_export_beats_earlier_leftover", {"-q", "-F", "F", "-Enovalue"}, "format error : novalue\n"},
};

INSTANTIATE_TEST_SUITE_P(Caller, RefusedOptionsTest, ::testing::ValuesIn(kRefusedCases), CaseName());

// n options of one letter, each with its own value.
Args repeated(const std::string &letter, int n, const std::string &prefix, const std::string &suffix) {
    Args args = {"-F", "F"};
    // Numbers run from 1 to n, so ("-E", 64, "P", "=v") gives P1=v to P64=v and the last name
    // shows the count.
    for (int i = 1; i <= n; ++i) args.insert(args.end(), {letter, prefix + std::to_string(i) + suffix});
    return args;
}

std::size_t count_lines_starting(const std::string &text, const std::string &start) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        // Matches only at the start of a line, so the same word inside a value is not counted.
        if (text.compare(at, start.size(), start) == 0) ++count;
        // Leaves before the loop's step, where npos + 1 would wrap to 0 and start over. Text
        // ending in a newline stops through the loop condition instead.
        if (text.find('\n', at) == std::string::npos) break;
    }
    return count;
}

TEST_F(CallerTest, SixtyFourExportsAndTablesAreTaken) {
    write_file("in", "x\n");
    // Both options are at their limit in one command line, which shows that exports and tables are
    // counted separately.
    Args args = repeated("-E", 64, "P", "=v");
    const Args tables = repeated("-T", 64, "T", ",1,r=in");
    // Skips the leading -F F of the second list, so the function is given once.
    args.insert(args.end(), tables.begin() + 2, tables.end());
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string lists = journal_lists("NymCallReceive");
    EXPECT_EQ(count_lines_starting(lists, "export "), 64u);
    EXPECT_EQ(count_lines_starting(lists, "table "), 64u);
    // The counts alone would not show that the last entry kept its own name.
    EXPECT_NE(lists.find("export name=\"P64\""), std::string::npos);
    EXPECT_NE(lists.find("table name=\"T64\""), std::string::npos);
}

TEST_F(CallerTest, SixtyFifthExportOrTableEndsRun) {
    // The input exists, so the 65th option is the only reason for the -T run to end.
    write_file("in", "x\n");
    const struct {
        Args args;
        const char *err;
    } cases[] = {
        {repeated("-E", 65, "P", "=v"), "too many -E options (at most 64)\n"},
        {repeated("-T", 65, "T", ",1,r=in"), "too many -T options (at most 64)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, kUsageText);
        EXPECT_EQ(journal(), "");
    }
}

}  // namespace
