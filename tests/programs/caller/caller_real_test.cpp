// The real nymcall (linked with libnym32) on the paths that end before any
// connection is opened.
#include "caller_fixture.h"

namespace {

struct RealCase {
    const char *name;
    Args args;
    std::string err;
    // True when standard output must be kUsageText, false when it must stay empty.
    bool usage;
};

class RealCallerTest : public CallerTest, public ::testing::WithParamInterface<RealCase> {};

// A request for help counts as a failed run too: -? ends with status 1 and an empty standard
// error, just like a run without arguments.
TEST_P(RealCallerTest, EndsWithStatus1) {
    const RealCase &c = GetParam();
    const ProcessResult r = run_real(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.usage ? kUsageText : "");
}

// Only the last row expects no usage text: its -T option is well formed, and what fails is opening
// the file.
const RealCase kRealCases[] = {
    {"no_arguments", {}, "", true},
    {"usage_request", {"-?"}, "", true},
    {"unknown_option", {"-F", "F", "-q"}, "unknown option -q\n", true},
    {"export_format_error", {"-F", "F", "-E", "novalue"}, "format error : novalue\n", true},
    {"table_format_error", {"-F", "F", "-T", "T,0,r=in"}, "format error : T,0,r=in\n", true},
    {"input_cannot_be_opened",
     {"-F", "F", "-T", "T,5,r=missing"},
     "missing: No such file or directory\n",
     false},
};

INSTANTIATE_TEST_SUITE_P(Caller, RealCallerTest, ::testing::ValuesIn(kRealCases), CaseName());

}  // namespace
