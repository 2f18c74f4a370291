// nymgw: the gateway between nym callers and servers.
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <asio/post.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "gateway_server.h"
#include "gateway_settings.h"
#include "log.h"
#include "options.h"
#include "password.h"
#include "reload.h"
#include "tls_setup.h"
#include "usage.h"

namespace {

using namespace nym::gw;

bool write_port_file(const std::string &path, std::uint16_t port) {
    // Written under another name and renamed, so that a reader never sees
    // half a line.
    const std::string partial = path + ".partial";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << port << '\n';
        if (!file.flush()) return false;
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

// Files the gateway holds besides its connections: the standard streams,
// the event loop's own, the listening sockets, the monitoring port's
// connections and the files a reload reads.
constexpr rlim_t kFilesBesideConnections = 64;

// Each connection is a file: with a limit on open files below what
// max_connections needs, accepting fails before max_connections is reached.
void warn_about_file_limit(std::uint32_t max_connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const rlim_t needed = rlim_t{max_connections} + kFilesBesideConnections;
    if (limit.rlim_cur >= needed) return;
    log_line(LogLevel::warn, "max_connections " + std::to_string(max_connections) + " needs up to " +
                                 std::to_string(needed) + " open files, but RLIMIT_NOFILE allows " +
                                 std::to_string(limit.rlim_cur) + " (LimitNOFILE= of the unit, ulimit -n)");
}

// nymgw --check-config FILE: the files read as at start, nothing started.
// The faults, then the warnings, on standard error.
int run_check_config(const CommandLine &line) {
    auto read = read_settings({line.config_file, line.listen, line.monitor});
    auto &warnings = read.value.warnings;
    // The certificate and key are loaded as the start would load them.
    if (read.ok() && read.value.config.tls != TlsMode::off) {
        auto tls = make_tls_context(read.value.config);
        if (!tls.fault.empty()) read.errors.push_back(tls.fault);
        warnings.insert(warnings.end(), tls.warnings.begin(), tls.warnings.end());
    }
    // Under systemd (the unit's ExecReload= and ExecStartPre=) standard
    // error is the journal's stream, which takes a line without a priority
    // prefix for info: the faults of a refused reload or start are errors,
    // as the gateway logs those of a refused SIGHUP.
    const bool journal = stderr_is_journal(std::getenv("JOURNAL_STREAM"));
    for (const auto &error : read.errors) std::fprintf(stderr, "%s%s\n", journal ? "<3>" : "", error.c_str());
    for (const auto &warning : warnings)
        std::fprintf(stderr, "%swarning: %s\n", journal ? "<4>" : "", warning.c_str());
    if (!read.errors.empty()) return 1;
    std::printf("%s: ok\n", line.config_file.c_str());
    return 0;
}

int run_gateway(const CommandLine &line) {
    // Before any thread starts, so that all of them inherit it (reload.h).
    hold_reload_signal();
    set_journal_format(stderr_is_journal(std::getenv("JOURNAL_STREAM")));
    SettingsSource source{line.config_file, line.listen, line.monitor};
    auto read = read_settings(source);
    if (!read.ok()) {
        for (const auto &error : read.errors) std::fprintf(stderr, "nymgw: %s\n", error.c_str());
        return 1;
    }
    auto &[config, users, warnings] = read.value;
    set_log_level(config.log_level);
    for (const auto &warning : warnings) log_line(LogLevel::warn, warning);
    if (users && !start_password_hashing()) {
        std::fputs("nymgw: cannot start libsodium\n", stderr);
        return 1;
    }
    // One thread runs the loop (the password checks only post their
    // answers to it): handlers posted from within the loop then go to its
    // own queue, without taking the scheduler's lock.
    asio::io_context io(1);
    const std::uint32_t max_connections = config.max_connections;
    GatewayServer server(io, std::move(source), std::move(config), std::move(users));
    if (!server.error().empty()) {
        std::fprintf(stderr, "nymgw: %s\n", server.error().c_str());
        return 1;
    }
    if (!line.port_file.empty() && !write_port_file(line.port_file, server.port())) {
        std::fprintf(stderr, "nymgw: cannot write the port file %s\n", line.port_file.c_str());
        return 1;
    }
    if (!line.monitor_port_file.empty() && !write_port_file(line.monitor_port_file, server.monitor_port())) {
        std::fprintf(stderr, "nymgw: cannot write the port file %s\n", line.monitor_port_file.c_str());
        return 1;
    }
    // Listening: a service manager that waits for it (Type=notify) may now
    // start what depends on the gateway. Without NOTIFY_SOCKET this does
    // nothing.
    sd_notify(0, "READY=1");
    // Once the loop runs: after the lines that open the log.
    asio::post(io, [max_connections] { warn_about_file_limit(max_connections); });
    return server.run();
}

int run(int argc, char **argv) {
    const auto parsed = parse_command_line(argc, argv);
    if (const auto *error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "nymgw: %s\n", error->c_str());
        print_usage(stderr);
        return 1;
    }
    const auto &line = std::get<CommandLine>(parsed);
    switch (line.what) {
        case Command::help:
            print_usage(stdout);
            return 0;
        case Command::version:
            print_version(stdout);
            return 0;
        case Command::hash_password:
            if (!start_password_hashing()) {
                std::fputs("nymgw: cannot start libsodium\n", stderr);
                return 1;
            }
            return run_hash_password(stdin, stdout, stderr);
        case Command::check_config:
            return run_check_config(line);
        case Command::run:
            return run_gateway(line);
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "nymgw: %s\n", error.what());
        return 1;
    }
}
