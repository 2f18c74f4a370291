// nymgw: the gateway between nym callers and servers.
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <variant>

#include "gateway_server.h"
#include "log.h"
#include "options.h"
#include "password.h"
#include "usage.h"

namespace {

using namespace nym::gw;

// Settings from the file (if any), with --listen over them; users loaded.
struct Startup {
    GatewayConfig config;
    std::optional<UsersTable> users;
};

std::variant<Startup, std::string> load_startup(const CommandLine &line) {
    Startup loaded;
    if (!line.config_file.empty()) {
        auto config = load_config(line.config_file);
        if (auto *error = std::get_if<std::string>(&config)) return *error;
        loaded.config = std::move(std::get<GatewayConfig>(config));
    }
    if (line.listen) loaded.config.listen = *line.listen;
    if (!loaded.config.users_file.empty()) {
        auto users = load_users(loaded.config.users_file);
        if (auto *error = std::get_if<std::string>(&users)) return *error;
        loaded.users = std::move(std::get<UsersTable>(users));
    }
    if (!loaded.config.access_file.empty()) {
        auto rules = load_access_rules(loaded.config.access_file);
        if (auto *error = std::get_if<std::string>(&rules)) return *error;
        loaded.config.access_rules = std::move(std::get<AccessRules>(rules));
    }
    return loaded;
}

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

int run_gateway(const CommandLine &line) {
    auto loaded = load_startup(line);
    if (auto *error = std::get_if<std::string>(&loaded)) {
        std::fprintf(stderr, "nymgw: %s\n", error->c_str());
        return 1;
    }
    auto &[config, users] = std::get<Startup>(loaded);
    if (users && !start_password_hashing()) {
        std::fputs("nymgw: cannot start libsodium\n", stderr);
        return 1;
    }
    // SIGHUP (systemctl reload) must not end the gateway; it does not reread
    // its settings yet, so the signal is ignored.
    std::signal(SIGHUP, SIG_IGN);
    asio::io_context io;
    GatewayServer server(io, std::move(config), std::move(users));
    if (!server.error().empty()) {
        std::fprintf(stderr, "nymgw: %s\n", server.error().c_str());
        return 1;
    }
    if (!line.port_file.empty() && !write_port_file(line.port_file, server.port())) {
        std::fprintf(stderr, "nymgw: cannot write the port file %s\n", line.port_file.c_str());
        return 1;
    }
    // Listening: a service manager that waits for it (Type=notify) may now
    // start what depends on the gateway. Without NOTIFY_SOCKET this does
    // nothing.
    sd_notify(0, "READY=1");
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
