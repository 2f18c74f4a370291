// nymgw in the background for the tests of its signals and log: the
// configuration in a scratch folder that a test rewrites before a SIGHUP,
// --listen on the command line or only in the configuration, and an
// environment of the test's choice (e.g. JOURNAL_STREAM naming the log
// file, as systemd sets it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raw_client.h"

class BackgroundProcess;

namespace nym::gw::test {

struct SignalGatewayStart {
    std::string config;                                      // gw.ini
    std::vector<std::pair<std::string, std::string>> files;  // beside it
    // --listen 127.0.0.1:0 on the command line; without it the
    // configuration's listen must take port 0.
    bool listen_option = true;
    // JOURNAL_STREAM set to the device and inode of the log file.
    bool journal_stream = false;
    std::vector<std::pair<std::string, std::string>> env;
};

class SignalGateway {
public:
    // Starts nymgw and waits until it listens.
    explicit SignalGateway(SignalGatewayStart start);
    // With --listen, the configuration and the files beside it.
    explicit SignalGateway(std::string config, std::vector<std::pair<std::string, std::string>> files = {});
    ~SignalGateway();

    std::uint16_t port() const { return port_; }
    // Writes a file of the scratch folder (gw.ini is the configuration).
    void write_file(const std::string &name, std::string_view text) const;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string log() const;
    // Waits (bounded) until the log holds text count times at least.
    bool wait_for_log(std::string_view text, std::size_t count = 1) const;
    void signal(int signal_number);
    // The exit status once nymgw has ended within limit (128 + N when a
    // signal ended it); nullopt while it runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

private:
    std::string dir_;
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

// How often text occurs in log.
std::size_t count_of(std::string_view log, std::string_view text);

// A raw client from source (a loopback address) that has registered
// program, or opened it and been paired, checked with gtest.
std::unique_ptr<RawClient> registered_from(std::uint16_t port, std::string_view program,
                                           const char *source = "127.0.0.1");
std::unique_ptr<RawClient> opened_from(std::uint16_t port, std::string_view program,
                                       const char *source = "127.0.0.1");
// The next frame's type ("(closed)" when the connection ended first), and
// "KEY: MESSAGE" of a REFUSED or ERROR ("TYPE" of another frame).
std::string next_type(RawClient &client);
std::string refusal_of(const std::optional<Frame> &frame);

}  // namespace nym::gw::test
