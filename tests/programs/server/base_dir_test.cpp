// ZQEL_WRITE_FILE with NYMFILER_BASE_DIR set, as the stand-in delivers its
// calls: every name lands inside the base folder or the call fails with the
// open marker; nothing outside it is written, and no call blocks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "filer_fixture.h"
#include "standin.h"

namespace fs = std::filesystem;

namespace {

// The file beside the base folder that no call may touch.
const char kOutsideContent[] = "SECRET";

// Sets NYMFILER_BASE_DIR in this process for one run (the child inherits
// it), and unsets it again.
class BaseDirSetting {
public:
    explicit BaseDirSetting(const std::string &value) { ::setenv("NYMFILER_BASE_DIR", value.c_str(), 1); }
    ~BaseDirSetting() { ::unsetenv("NYMFILER_BASE_DIR"); }
    BaseDirSetting(const BaseDirSetting &) = delete;
    BaseDirSetting &operator=(const BaseDirSetting &) = delete;
};

std::string record(const std::string &text) {
    return text + std::string(80 - text.size(), ' ');
}

std::string open_failure(int error_number) {
    return std::string(std::strerror(error_number)) + " (Line 395 in nymfiler)";
}

// Regular files below dir (symbolic links and FIFOs left out), by relative path.
FileMap regular_files(const std::string &dir) {
    FileMap files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), dir).string()] = read_file(entry.path().string());
    }
    return files;
}

// One call with NYMFILER_BASE_DIR set. The base is normally "work", the
// server's working directory, so that relative names land there with the
// setting or without it; the file that no call may touch is beside it.
struct FenceCase {
    const char *id;
    FileMap before;                 // files in the base folder
    std::vector<std::string> dirs;  // folders in the base folder
    // Symbolic links in the base folder, name -> target; "{dir}" stands
    // for the test's directory.
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> fifos;
    bool fifo_has_reader;
    std::string file;  // the FILE value
    bool append;
    std::string base;        // NYMFILER_BASE_DIR relative to the test's directory; "-" for an empty value
    std::string abort_text;  // empty: the call is served
    FileMap after;           // regular files in the work folder afterwards
};

const FenceCase kFenceCases[] = {
    {"PlainFileWritten", {}, {}, {}, {}, false, "f", false, "work", "", {{"f", record("abc")}}},
    {"PlainFileReplaced",
     {{"f", std::string(200, 'o')}},
     {},
     {},
     {},
     false,
     "f",
     false,
     "work",
     "",
     {{"f", record("abc")}}},
    {"PlainFileAppended",
     {{"f", "OLD"}},
     {},
     {},
     {},
     false,
     "f",
     true,
     "work",
     "",
     {{"f", "OLD" + record("abc")}}},
    {"FileInSubfolder", {}, {"sub"}, {}, {}, false, "sub/f", false, "work", "", {{"sub/f", record("abc")}}},
    {"AbsoluteNameLandsInBase",
     {},
     {},
     {},
     {},
     false,
     "/abs.dat",
     false,
     "work",
     "",
     {{"abs.dat", record("abc")}}},
    {"AbsoluteNameOfOutsideFileFails",
     {},
     {},
     {},
     {},
     false,
     "{dir}/outside.txt",
     false,
     "work",
     open_failure(ENOENT),
     {}},
    {"DotDotStaysAtBase",
     {},
     {},
     {},
     {},
     false,
     "../outside.txt",
     false,
     "work",
     "",
     {{"outside.txt", record("abc")}}},
    {"DotDotsPastBaseStayAtBase",
     {},
     {"sub"},
     {},
     {},
     false,
     "sub/../../../../outside.txt",
     true,
     "work",
     "",
     {{"outside.txt", record("abc")}}},
    {"SymlinkToOutsideAbsoluteRefused",
     {},
     {},
     {{"link", "{dir}/outside.txt"}},
     {},
     false,
     "link",
     false,
     "work",
     open_failure(ELOOP),
     {}},
    {"SymlinkToOutsideRelativeRefused",
     {},
     {},
     {{"link", "../outside.txt"}},
     {},
     false,
     "link",
     true,
     "work",
     open_failure(ELOOP),
     {}},
    {"ProcSelfFdNotWritten",
     {},
     {},
     {},
     {},
     false,
     "/proc/self/fd/1",
     false,
     "work",
     open_failure(ENOENT),
     {}},
    {"FifoWithoutReaderFailsAtOnce",
     {},
     {},
     {},
     {"fifo"},
     false,
     "fifo",
     false,
     "work",
     open_failure(ENXIO),
     {}},
    {"FifoWithReaderRefused", {}, {}, {}, {"fifo"}, true, "fifo", false, "work", open_failure(ENXIO), {}},
    {"DirectoryRefused",
     {{"d/keep", "K"}},
     {"d"},
     {},
     {},
     false,
     "d",
     false,
     "work",
     open_failure(EISDIR),
     {{"d/keep", "K"}}},
    {"NameEndingInSlashRefused", {}, {"d"}, {}, {}, false, "d/", false, "work", open_failure(EISDIR), {}},
    {"BaseItselfRefused", {}, {}, {}, {}, false, "/", false, "work", open_failure(EISDIR), {}},
    {"BaseMissing", {}, {}, {}, {}, false, "f", false, "missing", open_failure(ENOENT), {}},
    {"BaseIsAFile", {}, {}, {}, {}, false, "f", false, "outside.txt", open_failure(ENOTDIR), {}},
    {"BaseEmpty", {}, {}, {}, {}, false, "f", false, "-", open_failure(ENOENT), {}},
};

void PrintTo(const FenceCase &c, std::ostream *os) {
    *os << c.id;
}

std::string expand(std::string text, const std::string &dir) {
    const std::string placeholder = "{dir}";
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), dir);
    return text;
}

class FencedCall : public FilerTest, public ::testing::WithParamInterface<FenceCase> {};

TEST_P(FencedCall, StaysInsideTheBaseFolder) {
    const FenceCase &c = GetParam();
    write_file(dir_ + "/outside.txt", kOutsideContent);
    for (const std::string &dir : c.dirs) make_dir(dir);
    for (const auto &[name, content] : c.before) make_file(name, content);
    for (const auto &[name, target] : c.links) {
        fs::create_symlink(expand(target, dir_), work_dir() + "/" + name);
    }
    int reader = -1;
    for (const std::string &fifo : c.fifos) {
        const std::string path = work_dir() + "/" + fifo;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        if (c.fifo_has_reader) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    std::string script = "NymDispatch call=\"ZQEL_WRITE_FILE\"\n  param FILE \"" + expand(c.file, dir_) +
                         "\"\n  table FILEDATA\n  line FILEDATA \"abc\"\n";
    if (c.append) script += "  param APPEND \"X\"\n";

    ProcessResult result{};
    {
        const BaseDirSetting setting(c.base == "-" ? std::string() : dir_ + "/" + c.base);
        result = run({"-ahost.nymfiler"}, script);
    }
    if (reader >= 0) ::close(reader);

    EXPECT_EQ(result.err, "");
    if (c.abort_text.empty()) {
        // Only the restart lines after the connection ended: nothing was
        // written to the server's own output.
        EXPECT_EQ(result.out, "Tarvo closed the connection.\n" + last_error_block("", "", "", "") +
                                  "Trying to re-start.\n");
        EXPECT_EQ(result.status, kScriptExhausted);
        EXPECT_TRUE(entries_starting("NymAbort ").empty()) << journal();
        EXPECT_EQ(entries_starting("FunctionHandler ").size(), 1u) << journal();
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> entries = journal_entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), "NymAbort handle=1 text=\"" + c.abort_text + "\" -> 0\n");
    }
    EXPECT_EQ(regular_files(work_dir()), c.after);
    EXPECT_EQ(read_file(dir_ + "/outside.txt"), kOutsideContent);
}

INSTANTIATE_TEST_SUITE_P(Cases, FencedCall, ::testing::ValuesIn(kFenceCases),
                         [](const auto &test) { return std::string(test.param.id); });

}  // namespace
