// open_in_base_dir on its own, once with the kernel's resolution (openat2)
// and once with the walk that stands in for it where the kernel has none:
// where each name lands inside the base folder, which names fail and with
// which error, and that nothing outside the base is ever written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base_dir.h"
#include "paths.h"
#include "standin.h"

namespace fs = std::filesystem;

namespace {

using FileMap = std::map<std::string, std::string>;

const char kOutsideContent[] = "SECRET";
const char kWritten[] = "abc";

// What one open gives: the file written (relative to the base) or the
// error number of the failure.
struct Outcome {
    std::string lands;  // empty: the open fails
    int error;
};

Outcome lands(const std::string &path) {
    return {path, 0};
}

Outcome fails(int error_number) {
    return {"", error_number};
}

struct ResolveCase {
    const char *id;
    std::string name;  // "{dir}" is the test's directory, which holds base/ and outside.txt
    bool append;
    FileMap before;                                          // files in the base
    std::vector<std::string> dirs;                           // folders in the base
    std::vector<std::pair<std::string, std::string>> links;  // name in the base -> target ("{dir}" as above)
    std::vector<std::string> fifos;                          // FIFOs in the base
    bool fifo_has_reader;
    Outcome by_kernel;
    std::optional<Outcome> by_walk;  // unset: as by_kernel
    std::string base = "base";       // relative to the test's directory; "-" for an empty setting
};

const std::string kLongComponent(NAME_MAX + 1, 'n');

const ResolveCase kCases[] = {
    {"Plain", "f", false, {}, {}, {}, {}, false, lands("f"), {}},
    {"ReplacesLongerFile", "f", false, {{"f", std::string(100, 'o')}}, {}, {}, {}, false, lands("f"), {}},
    {"Appends", "f", true, {{"f", "OLD"}}, {}, {}, {}, false, lands("f"), {}},
    {"AppendCreates", "f", true, {}, {}, {}, {}, false, lands("f"), {}},
    {"Subfolder", "sub/f", false, {}, {"sub"}, {}, {}, false, lands("sub/f"), {}},
    {"DotsAndDoubleSlashes", ".//sub/./f", false, {}, {"sub"}, {}, {}, false, lands("sub/f"), {}},
    {"AbsoluteName", "/abs.dat", false, {}, {}, {}, {}, false, lands("abs.dat"), {}},
    {"AbsoluteNameOfOutsideFile", "{dir}/outside.txt", false, {}, {}, {}, {}, false, fails(ENOENT), {}},
    {"DotDotAtBase", "../outside.txt", false, {}, {}, {}, {}, false, lands("outside.txt"), {}},
    {"DotDotsPastBase", "sub/../../../x", true, {}, {"sub"}, {}, {}, false, lands("x"), {}},
    {"DotDotBackIntoSubfolder", "sub/deep/../f", false, {}, {"sub/deep"}, {}, {}, false, lands("sub/f"), {}},
    {"LinkToOutsideAbsolute",
     "link",
     false,
     {},
     {},
     {{"link", "{dir}/outside.txt"}},
     {},
     false,
     fails(ELOOP),
     {}},
    {"LinkToOutsideRelative",
     "link",
     true,
     {},
     {},
     {{"link", "../outside.txt"}},
     {},
     false,
     fails(ELOOP),
     {}},
    {"LinkToInsideFile", "link", false, {{"f", "F"}}, {}, {{"link", "f"}}, {}, false, fails(ELOOP), {}},
    // A folder link on the way: the kernel resolves it inside the base, the
    // walk refuses it.
    {"FolderLinkToOutside",
     "out/outside.txt",
     false,
     {},
     {},
     {{"out", "{dir}"}},
     {},
     false,
     fails(ENOENT),
     fails(ELOOP)},
    {"FolderLinkRelativeInside",
     "in/f",
     false,
     {},
     {"sub"},
     {{"in", "sub"}},
     {},
     false,
     lands("sub/f"),
     fails(ELOOP)},
    {"FolderLinkAbsoluteInside",
     "in/f",
     false,
     {},
     {"sub"},
     {{"in", "/sub"}},
     {},
     false,
     lands("sub/f"),
     fails(ELOOP)},
    {"FolderLinkClimbingOutInSubfolder",
     "sub/up/f",
     false,
     {},
     {"sub"},
     {{"sub/up", "../../.."}},
     {},
     false,
     lands("f"),
     fails(ELOOP)},
    {"ProcSelfFd", "/proc/self/fd/1", false, {}, {}, {}, {}, false, fails(ENOENT), {}},
    {"FifoWithoutReader", "fifo", false, {}, {}, {}, {"fifo"}, false, fails(ENXIO), {}},
    {"FifoWithReader", "fifo", true, {}, {}, {}, {"fifo"}, true, fails(ENXIO), {}},
    {"Folder", "sub", false, {}, {"sub"}, {}, {}, false, fails(EISDIR), {}},
    {"NameEndingInSlash", "sub/", false, {}, {"sub"}, {}, {}, false, fails(EISDIR), {}},
    {"BaseItself", "/", false, {}, {}, {}, {}, false, fails(EISDIR), {}},
    {"Dot", ".", false, {}, {}, {}, {}, false, fails(EISDIR), {}},
    {"DotDot", "..", true, {}, {}, {}, {}, false, fails(EISDIR), {}},
    {"MissingFolder", "missing/f", false, {}, {}, {}, {}, false, fails(ENOENT), {}},
    {"FileAsFolder", "f/x", false, {{"f", "F"}}, {}, {}, {}, false, fails(ENOTDIR), {}},
    {"ComponentTooLong", kLongComponent, false, {}, {}, {}, {}, false, fails(ENAMETOOLONG), {}},
    {"BaseMissing", "f", false, {}, {}, {}, {}, false, fails(ENOENT), {}, "missing"},
    {"BaseIsAFile", "f", false, {}, {}, {}, {}, false, fails(ENOTDIR), {}, "outside.txt"},
    {"BaseEmpty", "f", false, {}, {}, {}, {}, false, fails(ENOENT), {}, "-"},
};

// Whether this kernel (or the emulator the tests run under) has openat2.
bool kernel_has_openat2() {
    open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    const long descriptor = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (descriptor < 0) return errno != ENOSYS && errno != EPERM;
    ::close(static_cast<int>(descriptor));
    return true;
}

std::string expand(std::string text, const std::string &dir) {
    const std::size_t at = text.find("{dir}");
    if (at != std::string::npos) text.replace(at, 5, dir);
    return text;
}

// Regular files below dir (links and FIFOs left out), by relative path.
FileMap regular_files(const std::string &dir) {
    FileMap files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), dir).string()] = read_file(entry.path().string());
    }
    return files;
}

using Param = std::pair<ResolveCase, int>;

class Resolve : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        std::string name =
            std::string("base-dir.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name) {
            if (c == '/') c = '_';
        }
        dir_ = scratch_dir(name);
        fs::create_directory(dir_ + "/base");
        write_file(dir_ + "/outside.txt", kOutsideContent);
    }
    std::string dir_;
};

TEST_P(Resolve, LandsInsideTheBaseOrFails) {
    const auto &[c, resolver] = GetParam();
    const std::string base = dir_ + "/base";
    for (const std::string &dir : c.dirs) fs::create_directories(base + "/" + dir);
    for (const auto &[name, content] : c.before) write_file(base + "/" + name, content);
    for (const auto &[name, target] : c.links) fs::create_symlink(expand(target, dir_), base + "/" + name);
    int reader = -1;
    for (const std::string &fifo : c.fifos) {
        ASSERT_EQ(::mkfifo((base + "/" + fifo).c_str(), 0600), 0) << std::strerror(errno);
        if (c.fifo_has_reader)
            reader = ::open((base + "/" + fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    Outcome expected = c.by_kernel;
    if (c.by_walk && (resolver == kResolveByWalk || !kernel_has_openat2())) expected = *c.by_walk;

    const std::string setting = c.base == "-" ? std::string() : dir_ + "/" + c.base;
    errno = 0;
    std::FILE *stream =
        open_in_base_dir(setting.c_str(), expand(c.name, dir_).c_str(), c.append ? 1 : 0, resolver);
    const int error = errno;
    if (stream != nullptr) {
        EXPECT_GE(std::fputs(kWritten, stream), 0);
        EXPECT_EQ(std::fclose(stream), 0);
    }
    if (reader >= 0) ::close(reader);

    FileMap after = c.before;
    if (expected.lands.empty()) {
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(error, expected.error) << std::strerror(error);
    } else {
        EXPECT_NE(stream, nullptr) << std::strerror(error);
        std::string &content = after[expected.lands];
        if (!c.append) content.clear();
        content += kWritten;
    }
    EXPECT_EQ(regular_files(base), after);
    EXPECT_EQ(read_file(dir_ + "/outside.txt"), kOutsideContent);
}

std::vector<Param> all_params() {
    std::vector<Param> params;
    for (const ResolveCase &c : kCases) {
        params.emplace_back(c, kResolveByKernel);
        params.emplace_back(c, kResolveByWalk);
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolve, ::testing::ValuesIn(all_params()), [](const auto &test) {
    return std::string(test.param.first.id) + (test.param.second == kResolveByWalk ? "_Walk" : "_Kernel");
});

// Regression: a hard link in the base folder is the file it links to,
// wherever its other names are; writing through it wrote outside the base.
// A file with more than one name is refused before anything is changed
// (in write mode, before it is emptied), even when its names are all
// inside the base.
TEST(ResolveLinks, AFileWithMoreThanOneLinkIsRefused) {
    const std::string dir = scratch_dir("base-dir.hard-links");
    fs::create_directory(dir + "/base");
    write_file(dir + "/outside.txt", kOutsideContent);
    write_file(dir + "/base/inside.txt", kOutsideContent);
    fs::create_hard_link(dir + "/outside.txt", dir + "/base/out");
    fs::create_hard_link(dir + "/base/inside.txt", dir + "/base/twin");
    for (const int resolver : {kResolveByKernel, kResolveByWalk}) {
        for (const int append : {0, 1}) {
            for (const char *name : {"out", "/out", "twin", "inside.txt"}) {
                SCOPED_TRACE(std::string(name) + " resolver " + std::to_string(resolver) + " append " +
                             std::to_string(append));
                errno = 0;
                std::FILE *stream = open_in_base_dir((dir + "/base").c_str(), name, append, resolver);
                const int error = errno;
                if (stream != nullptr) std::fclose(stream);
                EXPECT_EQ(stream, nullptr);
                EXPECT_EQ(error, kTooManyLinksError) << std::strerror(error);
            }
        }
    }
    EXPECT_EQ(read_file(dir + "/outside.txt"), kOutsideContent);
    EXPECT_EQ(read_file(dir + "/base/inside.txt"), kOutsideContent);
}

// A new file gets the mode fopen would give it, 0666 less the umask, and
// the stream writes without blocking semantics left over from the open.
TEST(ResolveMode, NewFileHasFopenMode) {
    const std::string dir = scratch_dir("base-dir.mode");
    const mode_t mask = ::umask(022);
    for (const int resolver : {kResolveByKernel, kResolveByWalk}) {
        const std::string name = "new" + std::to_string(resolver);
        std::FILE *stream = open_in_base_dir(dir.c_str(), name.c_str(), 0, resolver);
        ASSERT_NE(stream, nullptr) << std::strerror(errno);
        EXPECT_EQ(::fcntl(::fileno(stream), F_GETFL) & O_NONBLOCK, 0);
        std::fclose(stream);
        struct stat status;
        ASSERT_EQ(::stat((dir + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0644u) << name;
    }
    ::umask(mask);
}

}  // namespace
