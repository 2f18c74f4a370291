/*
 * Runs a real nymgw as a child process in its own temporary directory and gives tests the means to
 * signal it, change its files and read its log. The constructor writes the files, starts the
 * process and returns only once the port file has content, so clients can connect straight away.
 * Standard error goes to a file that is read afresh for each look at the log. The free functions
 * connect clients and turn their answers into text for comparison.
 */
#include "signal_gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "gateway_process.h"
#include "support/process.h"

namespace nym::gw::test {
namespace {

// Guards against a hang; nothing here measures speed.
constexpr auto kSafetyLimit = std::chrono::seconds(30);

// A file that does not exist yet gives an empty string; the wait for the port file relies on this.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The text must not be empty,
// as the search moves on by its length.
std::size_t count_of(std::string_view log, std::string_view text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string_view::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

// A wrong answer marks the test as failed but the client is still returned, since a fatal
// assertion cannot be used in a function that returns a value.
std::unique_ptr<RawClient> registered_from(std::uint16_t port, std::string_view program, const char *source) {
    auto server = std::make_unique<RawClient>(port, source);
    const auto answer = server->register_program(program);
    EXPECT_TRUE(answer && answer->type == proto::FrameType::registered) << refusal_of(answer);
    return server;
}

std::unique_ptr<RawClient> opened_from(std::uint16_t port, std::string_view program, const char *source) {
    auto caller = std::make_unique<RawClient>(port, source);
    const auto answer = caller->open_program(program);
    EXPECT_TRUE(answer && answer->type == proto::FrameType::opened) << refusal_of(answer);
    return caller;
}

std::string next_type(RawClient &client) {
    const auto frame = client.read_frame();
    return frame ? proto::frame_type_name(frame->type) : "(closed)";
}

// Only refused and error frames are read as a refusal; other frames give just their type name, and
// no frame gives "(closed)".
std::string refusal_of(const std::optional<Frame> &frame) {
    if (!frame) return "(closed)";
    if (frame->type != proto::FrameType::refused && frame->type != proto::FrameType::error)
        return proto::frame_type_name(frame->type);
    const auto refusal = frame->refusal();
    return std::string(proto::frame_type_name(frame->type)) + " " + std::string(refusal.key) + ": " +
           std::string(refusal.message);
}

SignalGateway::SignalGateway(SignalGatewayStart start) : dir_(make_temp_dir()) {
    for (const auto &[name, text] : start.files) write_file(name, text);
    // Written after the given files, so start.config wins over an entry of the same name.
    write_file("gw.ini", start.config);
    const std::string port_path = dir_ + "/port";
    std::vector<std::string> args = {"--config", dir_ + "/gw.ini", "--port-file", port_path};
    // Port 0 lets the system pick a free port, so gateways can run side by side; the port file
    // tells which one it was.
    if (start.listen_option) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    BackgroundOptions options;
    options.stderr_path = dir_ + "/stderr";
    options.env = start.env;
    if (start.journal_stream) {
        // The file is opened again for the child, truncated: the same inode.
        write_file("stderr", "");
        // Taken after write_file, whose rename puts a new inode under this name.
        struct stat status {};
        if (::stat(options.stderr_path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
        options.env.emplace_back("JOURNAL_STREAM",
                                 std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    }
    process_ = std::make_unique<BackgroundProcess>(NYMGW_PATH, args, options);
    std::string port;
    wait_until(
        [&] {
            port = read_file(port_path);
            // An exit also ends the wait, so a gateway that refuses its settings is reported at
            // once with its log instead of after 30 seconds. The zero limit only asks and does not
            // block.
            return !port.empty() || process_->wait_for_exit(std::chrono::milliseconds(0)).has_value();
        },
        kSafetyLimit);
    if (port.empty()) throw std::runtime_error("nymgw did not start: " + log());
    port_ = static_cast<std::uint16_t>(std::stoi(port));
}

SignalGateway::SignalGateway(std::string config, std::vector<std::pair<std::string, std::string>> files)
    : SignalGateway(SignalGatewayStart{std::move(config), std::move(files), true, false, {}}) {}

SignalGateway::~SignalGateway() {
    // Must come before the directory is removed, as a running nymgw still uses the files in it.
    process_.reset();  // kills and reaps nymgw if it still runs
    std::error_code ignored;
    // The form with an error code does not throw for a failed removal, which in a destructor would
    // end the test program.
    std::filesystem::remove_all(dir_, ignored);
}

void SignalGateway::write_file(const std::string &name, std::string_view text) const {
    // Written under another name and renamed, so that a reload never reads
    // half a file.
    const std::string path = dir_ + "/" + name;
    // The stream is closed at the end of this statement, so the text is written out before the
    // rename.
    std::ofstream(path + ".new", std::ios::binary) << text;
    std::filesystem::rename(path + ".new", path);
}

std::string SignalGateway::log() const {
    return read_file(dir_ + "/stderr");
}

// The count covers the whole log since the start. If a message is already there once, waiting for
// the next one takes a count of 2. Gives false when the safety limit passes.
bool SignalGateway::wait_for_log(std::string_view text, std::size_t count) const {
    return wait_until([&] { return count_of(log(), text) >= count; }, kSafetyLimit);
}

void SignalGateway::signal(int signal_number) {
    process_->signal(signal_number);
}

std::optional<int> SignalGateway::wait_for_exit(std::chrono::milliseconds limit) {
    return process_->wait_for_exit(limit);
}

}  // namespace nym::gw::test
