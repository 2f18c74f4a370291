// Failures of the table files that must not pass silently: a failing write
// or final flush, and a read error while a table is filled.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "caller_fixture.h"
#include "paths.h"

namespace {

const char kReturnLines[] =
    "NymCallReceive\n"
    "  table FULL\n"
    "  line FULL \"full\"\n"
    "  table OK\n"
    "  line OK \"fine\"\n";

// The failing stream is named, the entries after it are still written, and
// the status is 1. A small table fails only when the stream is flushed at
// the end; a large one already in the write.
TEST_F(CallerTest, FailingWriteIsReportedAndOtherTablesAreWritten) {
    std::string large = "NymCallReceive\n  table FULL\n";
    for (int i = 0; i < 2000; ++i) large += "  line FULL \"" + std::string(100, 'x') + "\"\n";
    large += "  table OK\n  line OK \"fine\"\n";
    const struct {
        const char *name;
        std::string script;
    } cases[] = {{"small_table_fails_in_flush", kReturnLines}, {"large_table_fails_in_write", large}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run({"-F", "F", "-T", "FULL,100,w=/dev/full", "-T", "OK,4,w=ok"}, c.script);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file("ok"), "fine");
    }
}

// Sets an environment variable of the test process for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

// Standard output is a full disk: the shell points it at /dev/full and then
// becomes nymcall (through the build's emulator, which run_process must
// then not put in front of the shell).
TEST_F(CallerTest, FailingStandardOutputIsReported) {
    Args args = {"-c", "exec \"$@\" >/dev/full", "sh"};
    if (std::string(CALLER_TEST_EMULATOR) != "") args.insert(args.end(), {CALLER_TEST_EMULATOR, "-L", "/"});
    args.insert(args.end(), {nym_bin_dir() + "/nymcall-standin", "-F", "F", "-T", "FULL,4,w=-", "-T",
                             "SECOND,4,w=-", "-T", "OK,4,w=ok"});
    const Env env = standin_env(kReturnLines);
    ScopedVariable no_emulator("NYM_TEST_EMULATOR", "");
    const ProcessResult r = run_process("/bin/sh", args, {}, env, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "standard output: No space left on device\n");
    EXPECT_EQ(read_file("ok"), "fine");
}

TEST_F(CallerTest, ReadErrorEndsRunBeforeConnection) {
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
    const ProcessResult r = run({"-F", "F", "-T", "T,5,w=out", "-T", "U,5,r=dir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dir: Is a directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(journal(), "");
    EXPECT_EQ(read_file("out"), "");
}

}  // namespace
