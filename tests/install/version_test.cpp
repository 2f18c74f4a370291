// The version that project() sets, as the programs and the library name it:
// nymgw --version (and -v), nymcall --version and nymfiler --version, and
// the first line of a process's trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nym_version.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

#if NYM_HAVE_GATEWAY
TEST(Version, GatewayPrintsVersionProtocolAndCodecs) {
    const std::string expected = std::string("nymgw ") + NYM_VERSION + "\nprotocol 1\ncodecs lz4 zstd\n";
    for (const char *option : {"--version", "-v"}) {
        SCOPED_TRACE(option);
        const auto result = run_process(nym_bin_dir() + "/nymgw", {option});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
}
#endif

// --version as the only argument: the program's and the loaded library's
// versions, status 0, at once (nymfiler would otherwise try to register).
TEST(Version, CallerAndServerPrintTheirsAndTheLibrarys) {
    for (const char *program : {"nymcall", "nymfiler"}) {
        SCOPED_TRACE(program);
        const auto result = run_process(nym_bin_dir() + "/" + program, {"--version"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, std::string(program) + " " + NYM_VERSION + "\nlibnym32 " + NYM_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
}

// A connection that fails still writes its trace; the trace opens with the
// library's version, before the NymOpen line.
TEST(Version, TraceOpensWithTheLibraryVersion) {
    const std::string dir = scratch_dir("trace-version");
    // Port 1 of loopback: nobody listens there, so the open fails at once.
    const auto result =
        run_process(nym_bin_dir() + "/nymcall",
                    {"-t", "-d", "VERSION.TEST", "-g", "127.0.0.1", "-x", "1", "-F", "NYM_ECHO"}, "",
                    {{"NYM_INI", dir + "/none.ini"}}, dir);
    EXPECT_EQ(result.status, 1) << result.err;
    std::ifstream trace(dir + "/dev_nym");
    std::string version_line, open_line;
    ASSERT_TRUE(std::getline(trace, version_line));
    ASSERT_TRUE(std::getline(trace, open_line));
    const std::string expected = std::string("] libnym32 ") + NYM_VERSION + " protocol 1 codecs ";
    EXPECT_NE(version_line.find(expected), std::string::npos) << version_line;
    EXPECT_NE(open_line.find("] NymOpen "), std::string::npos) << open_line;
    std::filesystem::remove_all(dir);
}

}  // namespace
