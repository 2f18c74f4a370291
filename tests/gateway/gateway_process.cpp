/*
 * Starts one gateway per object in its own temporary folder and lets a test talk to it through
 * files there. The constructor writes the input files, launches the process and polls a port file
 * until the gateway has written its port. Log reads go to the captured standard error, which stays
 * readable after stop() and until the destructor removes the folder.
 */
#include "gateway_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace nym::gw::test {
namespace {

// Guards against a hang; nothing here measures speed.
constexpr auto kSafetyLimit = std::chrono::seconds(30);

// A file that does not exist yet reads as empty, so callers can poll it before the gateway creates
// it.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X in place, so the string must be writable and afterwards holds
    // the real path. An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nymgw-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

GatewayProcess::GatewayProcess(std::string config_text,
                               std::vector<std::pair<std::string, std::string>> files)
    : dir_(make_temp_dir()) {
    // Written before the launch, so that a configuration can name them.
    for (const auto &[name, text] : files) write_file(name, text);
    const std::string port_path = dir_ + "/port";
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--port-file", port_path};
    if (!config_text.empty()) {
        args.push_back("--config");
        args.push_back(write_file("gw.ini", config_text));
    }
    // Standard input and output stay the test's own; the log goes to a file.
    BackgroundOptions options;
    options.stdin_path.clear();
    options.stdout_path.clear();
    options.stderr_path = dir_ + "/stderr";
    process_ = std::make_unique<BackgroundProcess>(NYMGW_PATH, args, options);
    std::string port;
    // An early exit also ends the wait, so a refused configuration fails at once instead of after
    // 30 seconds.
    wait_until(
        [&] {
            port = read_file(port_path);
            return !port.empty() || process_->wait_for_exit(std::chrono::milliseconds(0)).has_value();
        },
        kSafetyLimit);
    if (port.empty()) throw std::runtime_error("nymgw did not start: " + log());
    port_ = static_cast<std::uint16_t>(std::stoi(port));
}

GatewayProcess::~GatewayProcess() {
    // Goes first, so that the gateway no longer writes into the folder being removed.
    process_.reset();  // kills and reaps nymgw if it still runs
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

pid_t GatewayProcess::pid() const {
    return process_ ? process_->pid() : -1;
}

std::string GatewayProcess::write_file(const std::string &name, std::string_view text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string GatewayProcess::log() const {
    return read_file(dir_ + "/stderr");
}

// Rereads the whole log on each poll, so text logged before the call counts too.
bool GatewayProcess::wait_for_log(std::string_view text) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, kSafetyLimit);
}

int GatewayProcess::stop(int signal_number) {
    if (!process_) return -1;
    process_->signal(signal_number);
    // A gateway that does not end is killed so that the test run goes on.
    const std::optional<int> status = process_->wait_for_exit(kSafetyLimit);
    // Exit status 3 gives 3; death by a signal or a timeout gives -1.
    const int result = status && !process_->ended_by_signal() ? *status : -1;
    // From here on pid() and a second stop() return -1.
    process_.reset();
    return result;
}

}  // namespace nym::gw::test
