// The gateway's command line.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "endpoint.h"

namespace nym::gw {

enum class Command { run, help, version, hash_password, check_config };

struct CommandLine {
    Command what = Command::run;
    std::optional<Endpoint> listen;   // --listen, over the configuration's
    std::string config_file;          // --config, or the file of --check-config
    std::string port_file;            // --port-file
    std::optional<Endpoint> monitor;  // --monitor, over monitor_listen
    std::string monitor_port_file;    // --monitor-port-file
};

// Either the command line or an error text for standard error.
using CommandLineResult = std::variant<CommandLine, std::string>;

CommandLineResult parse_command_line(int argc, const char *const *argv);

}  // namespace nym::gw
