// NymFileArgv: -i puts a file's arguments in the option's place, -o writes
// the vector to a file readable by its owner only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arg_vector.h"
#include "argv_file.h"
#include "case_name.h"
#include "nym.h"
#include "temp_dir.h"

namespace {

using Args = std::vector<std::string>;

// Exercises NymFileArgv, which expands "-i" files into the argument vector and writes the result
// to an "-o" file. Most tests build a vector, run it through file_argv() and compare the texts
// left, while encode() supplies the bytes of argument files for both input and expected output.
// Input files are read first, then the output is written, and a failing option is removed while
// the rest is still handled. Each test uses a temporary directory of its own, and the last one
// passes the expanded vector on to NymConnArgv.
std::string encode(const Args &args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    std::string bytes;
    EXPECT_EQ(nym::encode_argv_file(views, bytes), "");
    return bytes;
}

// Returns a copy, since the record is local to this function.
std::string last_message() {
    ErrorInfo info;
    NymLastError(&info);
    return info.message;
}

// The mask drops the file type bits, so a regular file can be compared with 0600 directly.
mode_t file_mode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Runs NymFileArgv over args and gives the result with the vector after it.
struct FileArgvRun {
    int result;
    Args args;
};

// Copies the texts out before the local ArgVector is destroyed, so callers can compare them
// freely.
FileArgvRun file_argv(const Args &args) {
    ArgVector vector(args);
    int argc = vector.count();
    char **argv = vector.data();
    const int result = NymFileArgv(&argc, &argv);
    Args out = texts_of(argv);
    // texts_of() gets no count, so this checks that the returned argc agrees with where the vector
    // ends.
    EXPECT_EQ(static_cast<int>(out.size()), argc);
    return FileArgvRun{result, out};
}

// Values that a line-based or blank-separated format would damage: blanks, an empty text, a
// newline and high bytes. "-ofile" also shows that text from a file is not obeyed as an option.
const Args kAwkward = {"-u", "a b", "", "  ", "\xff\xe4", "x\ny", "-p", "-ofile"};

class FileArgv : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    TempDir dir;
};

TEST_F(FileArgv, InputFileTakesTheOptionsPlace) {
    const std::string f = dir.write("args", encode(kAwkward));
    // Both spellings, separate and attached, must give the same vector.
    for (const Args &args :
         {Args{"prog", "before", "-i", f, "after"}, Args{"prog", "before", "-i" + f, "after"}}) {
        SCOPED_TRACE(args[2]);
        Args expected{"prog", "before"};
        expected.insert(expected.end(), kAwkward.begin(), kAwkward.end());
        expected.push_back("after");
        const FileArgvRun run = file_argv(args);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.args, expected);
    }
}

TEST_F(FileArgv, ReplacedVectorIsNullEndedAndOutlivesTheOriginal) {
    const std::string f = dir.write("args", encode({"x"}));
    // Declared outside the block so that they can be used after the original vector is gone.
    int argc = 0;
    char **argv = nullptr;
    {
        ArgVector original{"prog", "-i", f};
        argc = original.count();
        argv = original.data();
        ASSERT_EQ(NymFileArgv(&argc, &argv), 0);
        // Expansion hands back a different vector through argv and does not edit the caller's
        // array.
        EXPECT_NE(argv, original.data());
    }
    // From here the ArgVector no longer exists, so the new vector must not depend on it.
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "x");
    EXPECT_EQ(argv[2], nullptr);
}

TEST_F(FileArgv, OutputFileRoundTripsEveryArgument) {
    const std::string f = dir.file("out");
    Args args{"prog", "-o", f};
    args.insert(args.end(), kAwkward.begin(), kAwkward.end());
    Args expected{"prog"};
    expected.insert(expected.end(), kAwkward.begin(), kAwkward.end());

    const FileArgvRun written = file_argv(args);
    EXPECT_EQ(written.result, 0);
    EXPECT_EQ(written.args, expected);  // the run goes on without -o
    // The program name is not written; the file holds only what follows it.
    EXPECT_EQ(TempDir::read(f), encode(kAwkward));
    EXPECT_EQ(file_mode(f), 0600u);

    // Reading the file back under "prog" must restore the same arguments.
    const FileArgvRun reread = file_argv({"prog", "-i" + f});
    EXPECT_EQ(reread.result, 0);
    EXPECT_EQ(reread.args, expected);
}

TEST_F(FileArgv, OutputOverAnExistingFileNarrowsItsModeAndReplacesIt) {
    // Much longer than the new content, so any old bytes left behind would fail the comparison.
    const std::string f = dir.write("out", std::string(5000, 'z'));
    // Sets a wider mode first, since creating a file with 0600 does not narrow one that already
    // exists.
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    const FileArgvRun run = file_argv({"prog", "-o" + f, "-p", "secret"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(file_mode(f), 0600u);
    EXPECT_EQ(TempDir::read(f), encode({"-p", "secret"}));
}

TEST_F(FileArgv, OutputWritesTheVectorAfterInputFiles) {
    const std::string in = dir.write("in", encode({"from", "file"}));
    const std::string out = dir.file("out");
    // "-o" stands before "-i", yet the file must hold the expanded arguments "a", "from", "file",
    // "b".
    const FileArgvRun run = file_argv({"prog", "-o", out, "a", "-i", in, "b"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(TempDir::read(out), encode({"a", "from", "file", "b"}));
}

TEST_F(FileArgv, OutputRefusesASymbolicLinkAndLeavesItsTarget) {
    const std::string target = dir.write("target", "untouched");
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const FileArgvRun run = file_argv({"prog", "-o", link, "x"});
    EXPECT_EQ(run.result, 1);
    // The option and its value are removed even though the output failed.
    EXPECT_EQ(run.args, (Args{"prog", "x"}));
    EXPECT_EQ(TempDir::read(target), "untouched");
    EXPECT_NE(last_message().find("cannot create"), std::string::npos) << last_message();
}

TEST_F(FileArgv, NothingToDoLeavesCountAndVectorAlone) {
    // Here "-ofile" is the value of "-p" and "-i" the value of "-u", so neither is an option for
    // NymFileArgv.
    for (const Args &args : {Args{"prog"}, Args{"prog", "-F", "f", "-p", "-ofile", "-u", "-i"}}) {
        ArgVector vector(args);
        int argc = vector.count();
        char **argv = vector.data();
        EXPECT_EQ(NymFileArgv(&argc, &argv), 0);
        // With nothing to expand or write, the caller keeps its own array.
        EXPECT_EQ(argv, vector.data());
        EXPECT_EQ(argc, vector.count());
    }
    // Had "-ofile" been obeyed, it would have created "file" in the working directory.
    EXPECT_FALSE(std::filesystem::exists("file"));
}

// Expansion goes one level deep: options found inside a file stay as plain arguments, so a file
// cannot pull in others or cause a write.
TEST_F(FileArgv, ArgumentsFromAFileAreNotExpandedAgain) {
    const std::string inner = dir.write("inner", encode({"deep"}));
    const std::string outer = dir.write("outer", encode({"-i", inner, "-o" + dir.file("never")}));
    const FileArgvRun run = file_argv({"prog", "-i", outer});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.args, (Args{"prog", "-i", inner, "-o" + dir.file("never")}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("never")));
}

// A failing option is taken out with its value, the rest of the vector is
// handled, and the reason is kept for NymLastError.
struct FailureCase {
    const char *name;
    Args args;  // "$D/" stands for the test's directory
    // Compared as it stands, without replacing "$D/", so no entry here may contain it.
    Args left;
    std::string message;  // expected at the start of the last-error message
};

// Where several options fail, the message of the first is kept: with none1 and none2 both absent,
// it names none1. A failure does not stop later files from being read, so "good" still delivers
// "g".
const std::vector<FailureCase> kFailures = {
    {"-i last without value", {"prog", "a", "-i"}, {"prog", "a"}, "option -i needs a value"},
    {"-o last without value", {"prog", "a", "-o"}, {"prog", "a"}, "option -o needs a value"},
    {"-i missing file", {"prog", "-i", "$D/none", "b"}, {"prog", "b"}, "argument file $D/none: cannot open"},
    {"-i directory", {"prog", "-i$D/", "b"}, {"prog", "b"}, "argument file $D/: not a regular file"},
    {"-i malformed file",
     {"prog", "-i", "$D/bad", "b"},
     {"prog", "b"},
     "malformed argument file $D/bad: argument 1: cut short"},
    {"-i plain text file",
     {"prog", "-i", "$D/text"},
     {"prog"},
     "malformed argument file $D/text: not an argument file"},
    {"-i file over the size limit",
     {"prog", "-i", "$D/huge"},
     {"prog"},
     "argument file $D/huge: larger than the limit"},
    {"-o into a missing directory",
     {"prog", "-o", "$D/no/out", "b"},
     {"prog", "b"},
     "argument file $D/no/out: cannot create"},
    {"-o onto a directory", {"prog", "-o", "$D/", "b"}, {"prog", "b"}, "argument file $D/: cannot create"},
    {"first failure is the one kept",
     {"prog", "-i", "$D/none1", "-i", "$D/none2", "c"},
     {"prog", "c"},
     "argument file $D/none1: cannot open"},
    {"good file after a bad one still read",
     {"prog", "-i", "$D/none", "-i", "$D/good"},
     {"prog", "g"},
     "argument file $D/none: cannot open"},
};

std::string in_dir(std::string text, const TempDir &dir) {
    const std::string base = dir.file("");
    // The search resumes behind the inserted path, so text that came from the directory name is
    // not replaced again.
    for (std::size_t at = text.find("$D/"); at != std::string::npos; at = text.find("$D/", at + base.size()))
        text.replace(at, 3, base);
    return text;
}

class FileArgvFailure : public testing::TestWithParam<FailureCase> {
protected:
    // Writes the files the cases refer to; "none", "none1", "none2" and the directory "no" are
    // deliberately not created.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // The entry announces 9 bytes but only 4 follow, newline included, which is what "argument
        // 1: cut short" reports.
        dir.write("bad", "nym-argv 1\n1\n9:abc\n");
        dir.write("text", "-u user\n");
        dir.write("good", encode({"g"}));
        // One byte more than the limit is the smallest size that must be refused.
        dir.write("huge", std::string(nym::kMaxArgvFileBytes + 1, 'x'));
    }
    TempDir dir;
};

TEST_P(FileArgvFailure, TakesTheOptionOutAndReportsTheReason) {
    const FailureCase &c = GetParam();
    Args args;
    // The directory is known only at run time, so the placeholder is replaced here and again in
    // the expected message.
    for (const std::string &a : c.args) args.push_back(in_dir(a, dir));
    const FileArgvRun run = file_argv(args);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.args, c.left);
    ErrorInfo info;
    std::memset(&info, 'X', sizeof info);
    ASSERT_EQ(NymLastError(&info), 0);
    EXPECT_STREQ(info.status, "NymFileArgv");
    const std::string expected = in_dir(c.message, dir);
    // Only the beginning is compared, so a message may carry further detail after it.
    EXPECT_EQ(std::string(info.message).substr(0, expected.size()), expected) << info.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, FileArgvFailure, testing::ValuesIn(kFailures), CaseName());

TEST_F(FileArgv, TooManyInputFilesAreRefused) {
    const std::string f = dir.write("one", encode({"x"}));
    Args args{"prog"};
    // 17 files is one more than the 16 that are accepted.
    for (int i = 0; i < 17; ++i) args.push_back("-i" + f);
    const FileArgvRun run = file_argv(args);
    EXPECT_EQ(run.result, 1);
    Args expected{"prog"};
    expected.insert(expected.end(), 16, "x");  // the 17th is skipped
    EXPECT_EQ(run.args, expected);
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(last_message().rfind("too many argument files", 0), 0u) << last_message();
}

TEST_F(FileArgv, OutputThatDoesNotFitAnArgumentFileIsNotWritten) {
    const std::string f = dir.file("out");
    const FileArgvRun run =
        file_argv({"prog", "-o", f, std::string(nym::kMaxArgvFileArgumentBytes + 1, 'a')});
    EXPECT_EQ(run.result, 1);
    // "prog" and the long argument remain; only "-o" and its path are gone.
    EXPECT_EQ(run.args.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(f));
}

TEST(FileArgvArguments, BadCountOrVector) {
    // A count of 1 with a null vector is accepted below, while a null pointer for either parameter
    // is an error.
    int argc = 1;
    char **argv = nullptr;
    EXPECT_EQ(NymFileArgv(nullptr, &argv), 1);
    EXPECT_EQ(NymFileArgv(&argc, nullptr), 1);
    EXPECT_EQ(NymFileArgv(&argc, &argv), 0);  // nothing to read
    ArgVector vector{"prog", "-i", "somefile"};
    argc = 2;  // the count hides the value: -i stands last
    argv = vector.data();
    EXPECT_EQ(NymFileArgv(&argc, &argv), 1);
    // The count is updated even when the call fails, so it still matches the shortened vector.
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(texts_of(argv), Args{"prog"});
}

}  // namespace

namespace {

// The caller's order: argument files first, then the connection options,
// which may come from a file.
TEST(FileArgvThenConnArgv, OptionsFromAFileReachTheRecords) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string f = dir.write("logon", encode({"-u", "USER", "-p", "pass word", "-3"}));
    ArgVector vector{"nymcall", "-F", "FUNC", "-i", f, "-E", "A=1"};
    int argc = vector.count();
    char **argv = vector.data();
    // Must come before NymConnArgv, which would otherwise find "-i" in the vector and leave it
    // there, with the logon options still unread.
    ASSERT_EQ(NymFileArgv(&argc, &argv), 0);
    ConnectionOptions options{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    ASSERT_EQ(NymConnArgv(argv, &options, &sub2, &sub4), 0);
    EXPECT_EQ(texts_of(argv), (Args{"nymcall", "-F", "FUNC", "-E", "A=1"}));
    EXPECT_STREQ(options.user, "USER");
    EXPECT_STREQ(options.password, "pass word");
    // The "-3" came from the file, so switches arrive as well as values.
    EXPECT_EQ(options.mode, NYM_MODE_LOGON);
}

}  // namespace
