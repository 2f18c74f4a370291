// run_process: streams, environment, working directory and exit statuses of
// a child program (process_probe).
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paths.h"

namespace {

std::string probe() {
    return nym_bin_dir() + "/process_probe";
}

// Byte i is i * 7 % 251, so i = 35 gives 245 and i = 36 wraps to 1. The sequence repeats every 251
// bytes, which does not divide a 4096-byte block, so a lost or doubled block changes the content.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

// A parent that wrote its whole input before reading standard error would hang here: the child
// blocks on its full error pipe and does not yet read. The test passes only if run_process serves
// the three pipes together.
TEST(RunProcess, LargeInputAndOutputsDoNotDeadlock) {
    // The child fills standard error far beyond a pipe's buffer before it
    // reads any input, and echoes megabytes of input to standard output.
    const std::string input = pattern(std::size_t{2} << 20);
    const ProcessResult r = run_process(probe(), {"echo", "1048576"}, input);
    EXPECT_EQ(r.status, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of two megabytes; the
    // size is enough to spot a cut.
    EXPECT_TRUE(r.out == input) << "standard output differs from the input, " << r.out.size() << " bytes";
    EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(RunProcess, ChildThatReadsNoInputDoesNotHurtTheTest) {
    // The child exits without reading, and a mebibyte is more than a pipe holds by default, so the
    // parent ends up writing to a closed pipe. That must neither kill the test by SIGPIPE nor hide
    // status 4.
    const ProcessResult r = run_process(probe(), {"exit", "4"}, pattern(std::size_t{1} << 20));
    EXPECT_EQ(r.status, 4);
}

TEST(RunProcess, StatusIsTheExitCodeOr128PlusTheSignal) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"exit", "255"}, 255},
        {{"signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
        {{"signal", std::to_string(SIGKILL)}, 128 + SIGKILL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_process(probe(), c.args).status, c.status) << c.args[0] << c.args[1];
}

TEST(RunProcess, EnvironmentEntriesAreAddedOrReplaced) {
    ::setenv("NYM_PROBE_VAR", "old", 1);
    ::setenv("NYM_PROBE_VAR_LONGER", "kept", 1);
    // The value "a b=c" holds a second equals sign, so the name has to end at the first one.
    // NYM_PROBE_VAR is also a prefix of NYM_PROBE_VAR_LONGER, which must keep its own value.
    const std::vector<std::pair<std::string, std::string>> env = {{"NYM_PROBE_VAR", "new"},
                                                                  {"NYM_PROBE_ADDED", "a b=c"}};
    const struct {
        const char *name;
        const char *out;
    } cases[] = {
        {"NYM_PROBE_VAR", "new\n"},
        {"NYM_PROBE_ADDED", "a b=c\n"},
        {"NYM_PROBE_VAR_LONGER", "kept\n"},
        {"NYM_PROBE_UNSET", "(unset)\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_process(probe(), {"env", c.name}, {}, env).out, c.out) << c.name;
    // Without the extra entries the child sees "old" again, so the earlier runs did not change the
    // environment of the test process itself.
    EXPECT_EQ(run_process(probe(), {"env", "NYM_PROBE_VAR"}).out, "old\n");
}

TEST(RunProcess, ArgumentsAndWorkingDirectoryReachTheChild) {
    const ProcessResult args = run_process(probe(), {"args", "two words", "", "*", "-x"});
    EXPECT_EQ(args.out, "[two words]\n[]\n[*]\n[-x]\n");

    const std::string dir = scratch_dir("RunProcessCwd");
    const ProcessResult cwd = run_process(probe(), {"cwd"}, {}, {}, dir);
    // getcwd reports a path with symbolic links resolved, so the expected path is made canonical
    // before the comparison.
    EXPECT_EQ(cwd.out, std::filesystem::canonical(dir).string() + "\n");
}

TEST(RunProcess, ProgramThatCannotStartGivesAFailureStatus) {
    const ProcessResult r = run_process(nym_bin_dir() + "/no-such-program", {});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err.rfind("cannot execute " + nym_bin_dir() + "/no-such-program: ", 0), 0u) << r.err;
}

TEST(ScratchDir, IsFreshAndEmpty) {
    const std::string dir = scratch_dir("ScratchDir/Is Fresh");
    EXPECT_EQ(dir.find("Is Fresh"), std::string::npos) << "unsafe characters are replaced";
    std::filesystem::create_directory(dir + "/leftover");
    EXPECT_EQ(scratch_dir("ScratchDir/Is Fresh"), dir);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
