// A real nymfiler with NYMFILER_BASE_DIR, called through nymgw by nymcall:
// names that used to reach past the served folder (an absolute path, "..",
// a symbolic link pointing out, /proc/self/fd/1) land inside it or fail the
// call, and a FIFO fails the call at once instead of blocking the server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "nym_network.h"
#include "support/paths.h"
#include "support/standin.h"

namespace fs = std::filesystem;

namespace {

const char kOutsideContent[] = "SECRET";

std::string record(const std::string &text) {
    return text + std::string(80 - text.size(), ' ');
}

// A network whose nymfiler serves its own working directory, net.dir(), as
// the base folder, so that a relative name means the same file with the
// setting and without it; the file no call may touch is in a folder of its
// own beside it. NYMFILER_BASE_DIR is set in this process only while the
// server starts (the child keeps it).
struct FencedNetwork {
    explicit FencedNetwork(const std::string &name)
        : net(name), outside_dir(scratch_dir("fenced-outside." + name)) {
        write_file(outside_dir + "/outside.txt", kOutsideContent);
        ::setenv("NYMFILER_BASE_DIR", net.dir().c_str(), 1);
        filer = net.start_filer();
        ::unsetenv("NYMFILER_BASE_DIR");
    }
    ProcessResult write(const std::string &file, const std::string &lines) const {
        return net.call({"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E", "FILE=" + file,
                         "-T", "FILEDATA,80,r=-"},
                        lines);
    }
    std::string outside() const { return file_or_empty(outside_dir + "/outside.txt"); }
    // "{out}" stands for the outside folder's absolute path, "{rel}" for its
    // path relative to the base (climbing out of it), "{name}" for its name.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"{out}", outside_dir},
            {"{rel}", fs::relative(outside_dir, net.dir()).string()},
            {"{name}", fs::path(outside_dir).filename().string()}};
        for (const auto &[placeholder, value] : names) {
            const std::size_t at = text.find(placeholder);
            if (at != std::string::npos) text.replace(at, placeholder.size(), value);
        }
        return text;
    }

    NymNetwork net;
    std::string outside_dir;
    std::size_t filer = 0;
};

// Names that are written, each inside the base folder.
TEST(FencedFiler, NamesReachingOutLandInsideTheBase) {
    const FencedNetwork fenced("fenced-inside");
    const NymNetwork &net = fenced.net;
    const struct {
        std::string file;
        std::string lands;  // relative to the base
    } cases[] = {
        {"plain.dat", "plain.dat"},
        {"/abs.dat", "abs.dat"},
        {"../up.dat", "up.dat"},
        {"../../../../../../../../far-up.dat", "far-up.dat"},
        // The outside file by a path climbing out of the base: the same
        // folder name, below the base.
        {"{rel}/outside.txt", "{name}/outside.txt"},
    };
    for (const auto &c : cases) {
        const std::string file = fenced.expand(c.file);
        const std::string lands = fenced.expand(c.lands);
        // The folders such a name passes through are the base's own.
        if (lands.find('/') != std::string::npos)
            fs::create_directories(net.path(lands.substr(0, lands.rfind('/'))));
        const std::size_t before = net.registrations();
        const ProcessResult r = fenced.write(file, "line\n");
        ASSERT_EQ(r.status, 0) << file << "\n" << r.err << r.out;
        EXPECT_EQ(file_or_empty(net.path(lands)), record("line")) << file;
        ASSERT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();
    }
    EXPECT_EQ(fenced.outside(), kOutsideContent);
}

// Names that fail the call with the open marker; the server ends with
// status 1 as after every failed call, and nothing outside is written.
struct RefusedCase {
    const char *id;
    std::string file;         // "{out}", "{rel}", "{name}": see FencedNetwork::expand
    std::string link;         // when set: <link> in the base is a symbolic link to link_target
    std::string link_target;  // "{out}", "{rel}" as above
    bool fifo;                // "fifo" in the base is a FIFO that nobody reads
    int error_number;
    bool hard_link = false;  // <link> is a hard link to link_target instead
};

class FencedRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(FencedRefusal, CallFailsAndNothingOutsideIsWritten) {
    const RefusedCase &c = GetParam();
    FencedNetwork fenced(std::string("fenced-") + c.id);
    NymNetwork &net = fenced.net;
    if (!c.link.empty() && c.hard_link) fs::create_hard_link(fenced.expand(c.link_target), net.path(c.link));
    if (!c.link.empty() && !c.hard_link) fs::create_symlink(fenced.expand(c.link_target), net.path(c.link));
    if (c.fifo) {
        ASSERT_EQ(::mkfifo(net.path("fifo").c_str(), 0600), 0) << std::strerror(errno);
    }

    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = fenced.write(fenced.expand(c.file), "forged line\n");
    const auto took = std::chrono::steady_clock::now() - started;

    // 124: the caller was killed after the step limit, the server blocked.
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    EXPECT_LT(took, NymNetwork::kStepLimit);
    const std::string message = std::string(std::strerror(c.error_number)) + " (Line 395 in nymfiler)";
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(net.filer(fenced.filer).wait_for_exit(NymNetwork::kStepLimit), 1)
        << net.filer_output(fenced.filer);
    EXPECT_EQ(fenced.outside(), kOutsideContent);
    EXPECT_EQ(net.filer_output(fenced.filer).find("forged line"), std::string::npos)
        << net.filer_output(fenced.filer);
}

void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.id;
}

const RefusedCase kRefusedCases[] = {
    {"absolute_outside", "{out}/outside.txt", "", "", false, ENOENT},
    {"symlink_absolute", "link", "link", "{out}/outside.txt", false, ELOOP},
    {"symlink_relative", "link", "link", "{rel}/outside.txt", false, ELOOP},
    {"folder_symlink_out", "out/outside.txt", "out", "{out}", false, ENOENT},
    {"proc_self_fd", "/proc/self/fd/1", "", "", false, ENOENT},
    {"fifo_without_reader", "fifo", "", "", true, ENXIO},
    // Regression: a hard link in the base to a file outside it was written
    // through (in write mode the outside file was emptied first).
    {"hard_link_out", "link", "link", "{out}/outside.txt", false, EMLINK, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FencedRefusal, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &test) { return std::string(test.param.id); });

}  // namespace
