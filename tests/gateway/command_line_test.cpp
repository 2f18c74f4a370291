// nymgw's command line as a process: each case gives the arguments, the
// standard input, and the expected exit status and output.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "gateway_process.h"
#include "support/process.h"

namespace nym::gw::test {
namespace {

// Runs nymgw to its end (every case here ends by itself) in dir.
ProcessResult run_nymgw(const std::string &dir, const std::vector<std::string> &args,
                        const std::string &input) {
    return run_process(NYMGW_PATH, args, input, {}, dir);
}

TEST(GatewayCommandLine, CasesEndWithTheirStatusAndMessage) {
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/bad.ini") << "[gateway]\nport = 1\n";
    std::ofstream(dir + "/bad-users.ini") << "users_file = users\n";
    std::ofstream(dir + "/users") << "000 ADMIN\n";
    GatewayProcess running;  // holds a port that another gateway cannot take
    const std::string taken = "127.0.0.1:" + std::to_string(running.port());
    struct CommandCase {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;  // expected at the start of standard output
        std::string err;  // expected within standard error
    };
    const CommandCase cases[] = {
        {{"--help"}, "", 0, "Usage: nymgw [--listen ADDRESS:PORT]", ""},
        {{"--bogus"}, "", 1, "", "nymgw: unknown argument \"--bogus\"\nUsage: nymgw"},
        {{"--listen", "nowhere"}, "", 1, "", "nymgw: --listen: expected ADDRESS:PORT, not \"nowhere\""},
        {{"--listen"}, "", 1, "", "nymgw: --listen needs ADDRESS:PORT"},
        {{"--config=missing.ini"}, "", 1, "", "nymgw: missing.ini: cannot open the configuration file"},
        {{"--config", "bad.ini"}, "", 1, "", "nymgw: bad.ini:2: unknown key \"port\""},
        {{"--config", "bad-users.ini"}, "", 1, "", "users:1: expected CLIENT USER HASH"},
        {{"--listen", taken}, "", 1, "", "nymgw: cannot listen on " + taken},
        {{"--hash-password"}, "pw\n", 0, "$argon2id$v=19$m=", ""},
        {{"--hash-password"}, "", 1, "", "nymgw: no password on standard input"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        const auto result = run_nymgw(dir, c.args, c.input);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    EXPECT_EQ(running.stop(SIGTERM), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nym::gw::test
