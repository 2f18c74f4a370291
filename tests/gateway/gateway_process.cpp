#include "gateway_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nym::gw::test {
namespace {

// Guards against a hang; nothing here measures speed.
constexpr auto kSafetyLimit = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(10);

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nymgw-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

gateway_process::gateway_process(std::string config_text,
                                 std::vector<std::pair<std::string, std::string>> files)
    : dir_(make_temp_dir()) {
    for (const auto &[name, text] : files) write_file(name, text);
    std::vector<std::string> args = {NYMGW_PATH, "--listen", "127.0.0.1:0", "--port-file", dir_ + "/port"};
    if (!config_text.empty()) {
        args.push_back("--config");
        args.push_back(write_file("gw.ini", config_text));
    }
    const std::string log_path = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ == 0) {
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, STDERR_FILENO);
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
    while (std::chrono::steady_clock::now() < give_up) {
        const std::string port = read_file(dir_ + "/port");
        if (!port.empty()) {
            port_ = static_cast<std::uint16_t>(std::stoi(port));
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    throw std::runtime_error("nymgw did not start: " + log());
}

gateway_process::~gateway_process() {
    if (pid_ > 0) stop(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string gateway_process::write_file(const std::string &name, std::string_view text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string gateway_process::log() const {
    return read_file(dir_ + "/stderr");
}

bool gateway_process::wait_for_log(std::string_view text) const {
    const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
    while (std::chrono::steady_clock::now() < give_up) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

int gateway_process::stop(int signal_number) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal_number);
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            // It did not end: kill it so that the test run goes on.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nym::gw::test
