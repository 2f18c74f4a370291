// nymgw's command line as a process: each case gives the arguments, the
// standard input, and the expected exit status and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway_process.h"

namespace nym::gw::test {
namespace {

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs nymgw to its end (every case here ends by itself) in dir.
run_result run_nymgw(const std::string &dir, std::vector<std::string> args, const std::string &input) {
    std::ofstream(dir + "/stdin", std::ios::binary) << input;
    args.insert(args.begin(), NYMGW_PATH);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(open("stdin", O_RDONLY), STDIN_FILENO);
        dup2(open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
        dup2(open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir + "/stdout"),
            read_file(dir + "/stderr")};
}

TEST(GatewayCommandLine, CasesEndWithTheirStatusAndMessage) {
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/bad.ini") << "[gateway]\nport = 1\n";
    std::ofstream(dir + "/bad-users.ini") << "users_file = users\n";
    std::ofstream(dir + "/users") << "000 ADMIN\n";
    gateway_process running;  // holds a port that another gateway cannot take
    const std::string taken = "127.0.0.1:" + std::to_string(running.port());
    struct command_case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;  // expected at the start of standard output
        std::string err;  // expected within standard error
    };
    const command_case cases[] = {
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
