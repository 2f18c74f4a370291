// Failures of the table files that must not pass silently: a failing write
// or final flush, and a read error while a table is filled.
#include <sys/stat.h>

#include "caller_fixture.h"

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
