// The gateway's command line.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "endpoint.h"

namespace nym::gw {

enum class command { run, help, hash_password };

struct command_line {
    command what = command::run;
    std::optional<endpoint> listen;  // --listen, over the configuration's
    std::string config_file;         // --config
    std::string port_file;           // --port-file
};

// Either the command line or an error text for standard error.
using command_line_result = std::variant<command_line, std::string>;

command_line_result parse_command_line(int argc, const char *const *argv);

}  // namespace nym::gw
