/*
 * Turns the program's arguments into a CommandLine, or into an error text at the first argument
 * that does not fit. The loop tries each argument against the plain switches and then against the
 * options that take a value; a shared helper reads both spellings of a value and moves the loop's
 * index past one given separately. Nothing is printed or opened here: the caller acts on the
 * result.
 */
#include "options.h"

#include <string_view>

#include "text_parse.h"

namespace nym::gw {
namespace {

constexpr std::string_view kConfigTwice =
    "--check-config FILE names the configuration file: give it once, without --config";

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
// Returns nullopt when the argument is not this option.
std::optional<std::optional<std::string>> option_value(std::string_view name, int argc,
                                                       const char *const *argv, int &index) {
    const std::string_view argument = argv[index];
    if (argument == name) {
        // The two levels of optional tell three cases apart: outer empty means another option,
        // inner empty means the value is missing, and otherwise the value is there, perhaps as an
        // empty string from "--name=".
        if (index + 1 >= argc) return std::optional<std::string>{};
        // Advances the caller's index so the value is not parsed as an argument itself. Whatever
        // follows is taken, even text that starts with "--".
        return std::optional<std::string>(argv[++index]);
    }
    // The '=' must come right after the name, so "--monitor" does not match
    // "--monitor-port-file=x", where that place holds '-'.
    if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=')
        return std::optional<std::string>(std::string(argument.substr(name.size() + 1)));
    return std::nullopt;
}

}  // namespace

CommandLineResult parse_command_line(int argc, const char *const *argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            // Parsing goes on, so a later bad argument is still an error, and a later --version
            // replaces this choice.
            line.what = Command::help;
        } else if (argument == "--version" || argument == "-v") {
            line.what = Command::version;
        } else if (argument == "--hash-password") {
            line.what = Command::hash_password;
        } else if (auto listen = option_value("--listen", argc, argv, i)) {
            if (!*listen) return std::string("--listen needs ADDRESS:PORT");
            line.listen = parse_endpoint(**listen);
            if (!line.listen) return "--listen: expected ADDRESS:PORT, not \"" + printable(**listen) + "\"";
        } else if (auto monitor = option_value("--monitor", argc, argv, i)) {
            if (!*monitor) return std::string("--monitor needs ADDRESS:PORT");
            line.monitor = parse_endpoint(**monitor);
            if (!line.monitor)
                return "--monitor: expected ADDRESS:PORT, not \"" + printable(**monitor) + "\"";
        } else if (auto monitor_file = option_value("--monitor-port-file", argc, argv, i)) {
            if (!*monitor_file || (*monitor_file)->empty())
                return std::string("--monitor-port-file needs a file name");
            line.monitor_port_file = **monitor_file;
        } else if (auto config = option_value("--config", argc, argv, i)) {
            if (!*config || (*config)->empty()) return std::string("--config needs a file name");
            // Catches --config after --check-config. Two --config options are accepted, and the
            // later one wins.
            if (line.what == Command::check_config) return std::string(kConfigTwice);
            line.config_file = **config;
        } else if (auto checked = option_value("--check-config", argc, argv, i)) {
            if (!*checked || (*checked)->empty()) return std::string("--check-config needs a file name");
            // A name already stored came from --config or from an earlier --check-config; both are
            // refused.
            if (!line.config_file.empty()) return std::string(kConfigTwice);
            line.what = Command::check_config;
            line.config_file = **checked;
        } else if (auto port_file = option_value("--port-file", argc, argv, i)) {
            if (!*port_file || (*port_file)->empty()) return std::string("--port-file needs a file name");
            line.port_file = **port_file;
        } else {
            return "unknown argument \"" + printable(argument) + "\"";
        }
    }
    return line;
}

}  // namespace nym::gw
