// Runs nymgw as a background process (support/process.h) on an ephemeral
// loopback port, with its standard error in a file that tests read to check
// the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class BackgroundProcess;

namespace nym::gw::test {

class GatewayProcess {
public:
    // Writes the files (name, text) and the configuration text (when not
    // empty) into a fresh folder and starts nymgw there with --listen
    // 127.0.0.1:0 and a port file; waits until it listens.
    explicit GatewayProcess(std::string config_text = {},
                            std::vector<std::pair<std::string, std::string>> files = {});
    ~GatewayProcess();

    std::uint16_t port() const { return port_; }
    // The gateway's process ID, e.g. to read its memory use from /proc.
    pid_t pid() const;
    // A file beside the configuration, e.g. a users file it names.
    std::string write_file(const std::string &name, std::string_view text) const;
    // Everything the gateway logged so far.
    std::string log() const;
    // Waits (bounded) until the log holds text; false if it never does.
    bool wait_for_log(std::string_view text) const;
    // Sends the signal and waits for the exit; the exit status, or -1 when
    // it did not exit normally.
    int stop(int signal_number);

private:
    std::string dir_;
    std::unique_ptr<BackgroundProcess> process_;  // null once stopped
    std::uint16_t port_ = 0;
};

// The folder for a test's files, made fresh.
std::string make_temp_dir();

}  // namespace nym::gw::test
