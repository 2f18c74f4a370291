// A small nym network on loopback for end-to-end tests: one nymgw on an
// ephemeral port (read back from its port file), any number of nymfiler
// servers registered under a program ID of this test's own, and nymcall
// runs against them. Every process is bounded in time and killed when the
// network goes out of scope.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

struct GatewaySettings {
    bool with_users = false;               // a users file holding kUser with kPassword
    std::optional<unsigned> busy_wait_ms;  // the gateway's wait for an idle server
};

class NymNetwork {
public:
    static constexpr const char *kClient = "000";
    static constexpr const char *kUser = "alice";
    static constexpr const char *kPassword = "e2e-Pass-7c1f";
    // Destinations in the network's zolnym.ini: the registered program, and
    // a program ID that no server ever registers.
    static constexpr const char *kFilerDestination = "FILER";
    static constexpr const char *kNobodyDestination = "NOBODY";
    // How long any one step may take before the test gives up on it. Generous
    // because the sanitizer build is slow on a busy machine.
    static constexpr std::chrono::milliseconds kStepLimit{30000};

    // Starts the gateway in a fresh scratch directory named after name.
    // more_settings: more lines of the gateway's configuration file
    // ("key = value\n"...).
    explicit NymNetwork(const std::string &name, GatewaySettings settings = {},
                        const std::string &more_settings = {});
    ~NymNetwork();
    NymNetwork(const NymNetwork &) = delete;
    NymNetwork &operator=(const NymNetwork &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    int port() const { return port_; }
    const std::string &program_id() const { return program_id_; }

    // Starts one more nymfiler and waits until the gateway has logged its
    // registration. Returns its index for filer_output and filer.
    std::size_t start_filer();
    // The same with nymfiler's arguments given (its working directory is
    // dir(), NYM_INI the network's zolnym.ini).
    std::size_t start_filer_with(const std::vector<std::string> &args);
    // The same with more environment, and, with journal_stream, its output
    // file named in JOURNAL_STREAM as systemd names the journal's stream.
    std::size_t start_filer_with(const std::vector<std::string> &args,
                                 const std::vector<std::pair<std::string, std::string>> &env,
                                 bool journal_stream);
    BackgroundProcess &filer(std::size_t index) { return *filers_.at(index); }
    std::string filer_output(std::size_t index) const;
    // The registrations of program_id() the gateway has logged so far.
    std::size_t registrations() const;
    bool wait_for_registrations(std::size_t count) const;
    std::string gateway_log() const;
    bool wait_for_log(const std::string &text, std::size_t count = 1) const;
    void stop_gateway();
    // Starts the gateway again, after stop_gateway, with the same settings
    // on the same port; its log starts afresh.
    void start_gateway_again();

    // nymcall with args, run in dir() with the network's zolnym.ini; killed
    // when it takes longer than kStepLimit (status 124 then).
    ProcessResult call(const std::vector<std::string> &args, const std::string &input = {},
                       const std::vector<std::pair<std::string, std::string>> &env = {}) const;
    // nymcall in the background, for tests that interrupt a call.
    std::unique_ptr<BackgroundProcess> start_call(const std::vector<std::string> &args,
                                                  const std::string &name) const;
    // Adds destination name to the network's zolnym.ini: TYPE=R, the
    // network's program ID and gateway, and the lines given ("KEY=VALUE\n").
    void add_destination(const std::string &name, const std::string &lines) const;
    // The connection options of a logon to this gateway with password.
    std::vector<std::string> logon_args(const std::string &password) const;

private:
    void start_gateway(const std::vector<std::string> &args);
    void write_users_file() const;
    void write_destinations() const;

    std::string dir_;
    std::string program_id_;
    std::vector<std::string> gateway_args_;  // but --listen
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> gateway_;
    std::vector<std::unique_ptr<BackgroundProcess>> filers_;
};

std::string program_path(const std::string &name);
// Counts the non-overlapping occurrences of needle in text.
std::size_t count_of(const std::string &text, const std::string &needle);
// The file's bytes, or empty when it cannot be read (yet).
std::string file_or_empty(const std::string &path);
