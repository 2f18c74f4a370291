// NymConnArgv and the registration-option scan for NymAccept.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arg_vector.h"
#include "argv.h"
#include "case_name.h"
#include "nym.h"

namespace {

using Fields = std::map<std::string, std::string>;
// Runs tables of argument lists through NymConnArgv and nym::scan_accept_options and checks what
// each stores. Records are flattened into a map of strings, and a case names just the fields it
// expects to differ from the starting values, so an unwanted write fails as surely as a missing
// one. NymConnArgv takes its options out of the vector, while scan_accept_options must leave the
// vector as it was. Stored texts are pointers into the vector, so the ArgVector has to live until
// the fields have been read.
constexpr const char *kNull = "<null>";

// A std::string cannot be built from a null pointer. The marker also keeps null apart from an
// empty text, which "-p" followed by "" stores.
std::string text(const char *p) {
    return p != nullptr ? p : kNull;
}

// Value-initialised, so fields the constructor leaves alone start as null or 0.
struct ConnRecords {
    ConnectionOptions options{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};

    // The caller's defaults, as nymcall sets them before NymConnArgv.
    ConnRecords() {
        // Non-null defaults make a wrongly touched field visible: a trailing "-u" must leave user
        // at "ZOL*".
        options.mode = NYM_MODE_DESTINATION;
        options.client = "000";
        options.user = "ZOL*";
        options.password = "secret0";
        options.language = "E";
    }

    // Copies the texts through the stored pointers, so call it while the argument vector is still
    // alive.
    Fields fields() const {
        return {{"mode", std::to_string(options.mode)},
                {"client", text(options.client)},
                {"user", text(options.user)},
                {"password", text(options.password)},
                {"language", text(options.language)},
                {"trace", std::to_string(options.trace)},
                {"destination", text(sub2.destination)},
                {"host", text(sub2.host)},
                {"system", text(sub4.system)},
                {"gateway_host", text(sub4.gateway_host)},
                {"gateway_service", text(sub4.gateway_service)},
                {"flags", std::to_string(sub4.flags)}};
    }
};

// Starts from the defaults and overlays the changes. A name that fields() does not use would be
// added as a new entry and make the comparison fail.
Fields with_changes(const Fields &changes) {
    Fields all = ConnRecords().fields();
    for (const auto &[name, value] : changes) all[name] = value;
    return all;
}

// One run of NymConnArgv: args goes in, left is what must remain in the vector, and result is 1
// where a value option has no value.
struct ConnCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> left;
    Fields changes;
    int result = 0;
};

// What both spellings of every value option (separate and attached) set.
const Fields kEveryValueField = {{"destination", "DEST"},
                                 {"host", "host1"},
                                 {"system", "00"},
                                 {"gateway_host", "gw"},
                                 {"gateway_service", "zolgw00"},
                                 {"user", "ME"},
                                 {"password", "pw"},
                                 {"client", "100"},
                                 {"language", "D"}};

// Whole words are matched before one-letter options with attached values: "-gui" sets flag 1, but
// "-guix" is "-g" with the value "uix", and "-gu" gives "u". "-gui" with "-debug" gives 1 + 2 = 3.
// The argument after a value option is its value whatever it looks like, so "-u -p -p -u" stores
// user "-p" and password "-u". Switches such as "-t" take no attached text, so "-tz" stays in the
// vector.
const std::vector<ConnCase> kConnCases = {
    {"no library options", {"prog", "-F", "FUNC", "-E", "A=1"}, {"prog", "-F", "FUNC", "-E", "A=1"}, {}},
    {"separate values",
     {"prog", "-d", "DEST", "-h", "host1", "-s", "00", "-g", "gw", "-x", "zolgw00", "-u", "ME", "-p", "pw",
      "-c", "100", "-l", "D"},
     {"prog"},
     kEveryValueField},
    {"attached values",
     {"prog", "-dDEST", "-hhost1", "-s00", "-ggw", "-xzolgw00", "-uME", "-ppw", "-c100", "-lD"},
     {"prog"},
     kEveryValueField},
    {"separate value beginning with '-'",
     {"prog", "-u", "-p", "-p", "-u"},
     {"prog"},
     {{"user", "-p"}, {"password", "-u"}}},
    {"empty separate value", {"prog", "-p", "", "-F", "X"}, {"prog", "-F", "X"}, {{"password", ""}}},
    {"attached value with blanks and high bytes",
     {"prog", "-pa b\xe4\xff"},
     {"prog"},
     {{"password", "a b\xe4\xff"}}},
    {"-2 sets mode 2", {"prog", "-2"}, {"prog"}, {{"mode", "2"}}},
    {"-3 sets mode 3",
     {"prog", "-3", "-h", "h", "-s", "01"},
     {"prog"},
     {{"mode", "3"}, {"host", "h"}, {"system", "01"}}},
    {"-balanced sets mode 4", {"prog", "-balanced"}, {"prog"}, {{"mode", "4"}}},
    {"later mode switch wins", {"prog", "-3", "-balanced", "-2"}, {"prog"}, {{"mode", "2"}}},
    {"-t switches trace on", {"prog", "-t"}, {"prog"}, {{"trace", "1"}}},
    {"-gui and -debug set flags", {"prog", "-gui", "-debug"}, {"prog"}, {{"flags", "3"}}},
    {"-gui alone", {"prog", "-gui"}, {"prog"}, {{"flags", "1"}}},
    {"-g with attached value that is not a whole word",
     {"prog", "-guix"},
     {"prog"},
     {{"gateway_host", "uix"}}},
    {"-g with attached 'u'", {"prog", "-gu"}, {"prog"}, {{"gateway_host", "u"}}},
    {"-d with attached value that is not a whole word",
     {"prog", "-debugx"},
     {"prog"},
     {{"destination", "ebugx"}}},
    {"-d with attached 'ebu'", {"prog", "-debu"}, {"prog"}, {{"destination", "ebu"}}},
    {"switches with text attached are not ours",
     {"prog", "-2x", "-3y", "-tz", "-balancedx", "-b"},
     {"prog", "-2x", "-3y", "-tz", "-balancedx", "-b"},
     {}},
    {"other arguments keep their order",
     {"prog", "-F", "f", "-u", "U", "-E", "a=b", "-t", "-T", "x,1", "-c100", "tail"},
     {"prog", "-F", "f", "-E", "a=b", "-T", "x,1", "tail"},
     {{"user", "U"}, {"trace", "1"}, {"client", "100"}}},
    {"later value wins", {"prog", "-u", "A", "-uB"}, {"prog"}, {{"user", "B"}}},
    {"program name is never an option", {"-u", "x"}, {"-u", "x"}, {}},
    {"lone dashes and other options stay",
     {"prog", "-", "--", "-i", "f", "-?"},
     {"prog", "-", "--", "-i", "f", "-?"},
     {}},
    {"value option last: taken out, field unchanged", {"prog", "-F", "f", "-u"}, {"prog", "-F", "f"}, {}, 1},
    {"value option last after others", {"prog", "-t", "-p"}, {"prog"}, {{"trace", "1"}}, 1},
    {"separate value of the last option is itself an option",
     {"prog", "-l", "-t"},
     {"prog"},
     {{"language", "-t"}}},
    {"only the program name", {"prog"}, {"prog"}, {}},
};

class ConnArgvCase : public testing::TestWithParam<ConnCase> {};

// One call is checked from four sides: the result, the arguments left, the end of the vector and
// the stored fields.
TEST_P(ConnArgvCase, TakesOptionsAndStoresThem) {
    const ConnCase &c = GetParam();
    ArgVector argv(c.args);
    ConnRecords r;
    EXPECT_EQ(NymConnArgv(argv.data(), &r.options, &r.sub2, &r.sub4), c.result);
    EXPECT_EQ(texts_of(argv.data()), c.left);
    // The null must move up behind the last kept argument: with "prog" alone left, it stands at
    // index 1.
    EXPECT_EQ(argv.data()[c.left.size()], nullptr);
    // Compares the complete map, so fields the case does not mention must still hold their
    // defaults.
    EXPECT_EQ(r.fields(), with_changes(c.changes));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnArgvCase, testing::ValuesIn(kConnCases), CaseName());

// Covers each option that takes a value, so a new one belongs in this list as well as in the
// tables.
TEST(ConnArgv, EveryValueOptionLastWithoutValueIsReported) {
    for (const char *option : {"-d", "-h", "-s", "-g", "-x", "-u", "-p", "-c", "-l"}) {
        SCOPED_TRACE(option);
        // "keep" shows that only the option is removed and not its neighbour.
        ArgVector argv{"prog", "keep", option};
        ConnRecords r;
        EXPECT_EQ(NymConnArgv(argv.data(), &r.options, &r.sub2, &r.sub4), 1);
        EXPECT_EQ(texts_of(argv.data()), (std::vector<std::string>{"prog", "keep"}));
        EXPECT_EQ(r.fields(), ConnRecords().fields());
        ErrorInfo info;
        ASSERT_EQ(NymLastError(&info), 0);
        EXPECT_STREQ(info.key, "NYM_ERROR_ARGUMENT");
        // The message names the option as it was typed, for example "option -d needs a value".
        EXPECT_EQ(std::string(info.message), std::string("option ") + option + " needs a value");
    }
}

// A null record means its values are dropped, yet options and values still leave the vector, so
// only "prog" and "rest" remain.
TEST(ConnArgv, NullRecordsAreSkippedButOptionsStillTaken) {
    ArgVector argv{"prog", "-d", "D", "-u", "U", "-gui", "-s", "01", "rest"};
    EXPECT_EQ(NymConnArgv(argv.data(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(texts_of(argv.data()), (std::vector<std::string>{"prog", "rest"}));
    // A null vector counts as nothing to do and not as a failure.
    EXPECT_EQ(NymConnArgv(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(ConnArgv, ValuesPointIntoTheVector) {
    ArgVector argv{"prog", "-u", "USER", "-pPW"};
    // Both pointers are taken before the call, because removing options changes which entry stands
    // at which index.
    char *user = argv.data()[2];
    char *attached = argv.data()[3];
    ConnRecords r;
    ASSERT_EQ(NymConnArgv(argv.data(), &r.options, &r.sub2, &r.sub4), 0);
    // Compares addresses and not characters, so a copy of the text would fail here.
    EXPECT_EQ(r.options.user, user);
    // An attached value begins two characters in, past "-p", so the pointer lands on "PW".
    EXPECT_EQ(r.options.password, attached + 2);
}

struct AcceptCase {
    const char *name;
    std::vector<std::string> args;
    Fields expected;  // fields not named are null/false
};

// Gives the scan result the same string form as ConnRecords::fields(), with the trace flag written
// as "1" or "0".
Fields accept_fields(const nym::AcceptOptions &a) {
    return {{"program_id", text(a.program_id)},
            {"gateway_host", text(a.gateway_host)},
            {"gateway_service", text(a.gateway_service)},
            {"destination", text(a.destination)},
            {"trace", a.trace ? "1" : "0"},
            {"missing_value", text(a.missing_value)},
            {"first_unknown", text(a.first_unknown)}};
}

// The base is a default AcceptOptions, so a case lists only what the scan should have set.
Fields accept_expected(const Fields &changes) {
    Fields all = accept_fields(nym::AcceptOptions{});
    for (const auto &[name, value] : changes) all[name] = value;
    return all;
}

// The scan goes on past an argument it does not know and keeps the first such one: with "-q",
// "-aP", "other" it reports "-q" and still reads "P". A value option standing last is reported in
// missing_value, with earlier values kept.
const std::vector<AcceptCase> kAcceptCases = {
    {"attached values",
     {"nymfiler", "-ahost.nymfiler", "-ggwhost", "-xzolgw00", "-t"},
     {{"program_id", "host.nymfiler"},
      {"gateway_host", "gwhost"},
      {"gateway_service", "zolgw00"},
      {"trace", "1"}}},
    {"separate values",
     {"nymfiler", "-a", "id", "-g", "gw", "-x", "svc"},
     {{"program_id", "id"}, {"gateway_host", "gw"}, {"gateway_service", "svc"}}},
    {"destination", {"nymfiler", "-DREG1", "-t"}, {{"destination", "REG1"}, {"trace", "1"}}},
    {"separate value beginning with '-'", {"nymfiler", "-a", "-t"}, {{"program_id", "-t"}}},
    {"value missing at the end", {"nymfiler", "-gh", "-x"}, {{"gateway_host", "h"}, {"missing_value", "-x"}}},
    {"unknown argument named, rest still read",
     {"nymfiler", "-q", "-aP", "other"},
     {{"program_id", "P"}, {"first_unknown", "-q"}}},
    {"later value wins", {"nymfiler", "-aA", "-a", "B"}, {{"program_id", "B"}}},
    {"program name only", {"nymfiler"}, {}},
};

class AcceptCaseTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptCaseTest, ReadsOptionsWithoutChangingTheVector) {
    const AcceptCase &c = GetParam();
    ArgVector argv(c.args);
    // The extra element takes in the terminating null, so the later comparison covers the end of
    // the vector too.
    const std::vector<char *> before(argv.data(), argv.data() + c.args.size() + 1);
    const nym::AcceptOptions options = nym::scan_accept_options(argv.data());
    EXPECT_EQ(accept_fields(options), accept_expected(c.expected));
    // Equal pointers show that no entry was moved or replaced; the text comparison after it shows
    // that no characters were changed.
    EXPECT_EQ(std::vector<char *>(argv.data(), argv.data() + c.args.size() + 1), before);
    EXPECT_EQ(texts_of(argv.data()), c.args);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptCaseTest, testing::ValuesIn(kAcceptCases), CaseName());

TEST(AcceptOptions, NullVectorGivesNothing) {
    // Null is accepted and gives the same fields as a default AcceptOptions.
    EXPECT_EQ(accept_fields(nym::scan_accept_options(nullptr)), accept_expected({}));
}

}  // namespace
