/*
 * Turns ini text into a GatewayConfig and collects the error texts. Each line goes through
 * apply_line, which finds the key in key_setters and lets the setter there, or set_file_key for a
 * key that names a file, check the value and store it. ParseState carries what the later checks
 * need, so check_tls and the kKeyOrders loop run only after the last line. A setter writes to the
 * config only once its whole value has proved good, so a faulty value leaves the default standing.
 * parse_config and load_config run the same full check and then give a single result.
 */
#include "config.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "text_parse.h"

namespace nym::gw {
namespace {

// Sets one key from its value; returns an error text, empty when all is well.
using KeySetter = std::function<std::string(GatewayConfig &, std::string_view)>;

// Builds the setter for one plain number field. The field and bounds are copied into the lambda,
// which outlives this call. The cast below loses nothing as long as maximum fits into 32 bits; the
// largest one passed is 4294967295.
KeySetter number_key(std::uint32_t GatewayConfig::*field, std::uint64_t minimum, std::uint64_t maximum) {
    return [=](GatewayConfig &config, std::string_view value) -> std::string {
        const auto number = parse_number(value, minimum, maximum);
        if (!number)
            return "expected a whole number from " + std::to_string(minimum) + " to " +
                   std::to_string(maximum);
        config.*field = static_cast<std::uint32_t>(*number);
        return {};
    };
}

// Builds a setter whose filter is made from the listed rules alone: a list for allow_callers takes
// the place of the loopback default instead of adding to it.
KeySetter address_list_key(AddressFilter GatewayConfig::*field) {
    return [=](GatewayConfig &config, std::string_view value) -> std::string {
        std::vector<AddressRule> rules;
        for (const auto &item : split_list(value)) {
            const auto rule = parse_address_rule(item);
            if (!rule) return "not an address or ADDRESS/PREFIX: \"" + printable(item) + "\"";
            rules.push_back(*rule);
        }
        config.*field = AddressFilter(std::move(rules));
        return {};
    };
}

// Not made by number_key, because the field is an optional and a pointer to it has another type.
// Storing a number here also stops waiting_per_program_limit from deriving the limit from
// max_connections.
std::string set_max_waiting_per_program(GatewayConfig &config, std::string_view value) {
    const auto number = parse_number(value, 1, kMaxMaxConnections);
    if (!number) return "expected a whole number from 1 to " + std::to_string(kMaxMaxConnections);
    config.max_waiting_per_program = static_cast<std::uint32_t>(*number);
    return {};
}

std::string set_programs(GatewayConfig &config, std::string_view value) {
    std::vector<std::string> patterns;
    for (auto &item : split_list(value)) {
        if (item.size() > kMaxProgramIdLength)
            return "program ID pattern longer than " + std::to_string(kMaxProgramIdLength) + " characters";
        // Visible means 0x21 to 0x7e: a space inside a pattern, DEL (0x7f) and the bytes of
        // non-ASCII UTF-8 characters are refused.
        for (unsigned char c : item)
            if (c <= 0x20 || c >= 0x7f)
                return "program ID pattern with a character that is not visible ASCII";
        patterns.push_back(std::move(item));
    }
    config.allowed_programs = ProgramFilter(std::move(patterns));
    return {};
}

// The words must match exactly, so "Required" is a fault. An "off" given here stays off even with
// a certificate, since check_tls derives the mode only when the key was not given.
std::string set_tls(GatewayConfig &config, std::string_view value) {
    if (value == "off")
        config.tls = TlsMode::off;
    else if (value == "allowed")
        config.tls = TlsMode::allowed;
    else if (value == "required")
        config.tls = TlsMode::required;
    else
        return "expected off, allowed or required";
    return {};
}

std::string set_allow_plain_passwords(GatewayConfig &config, std::string_view value) {
    // Both words are tested before the comparison below, which would otherwise take "true" or
    // "YES" for no.
    if (value != "yes" && value != "no") return "expected yes or no";
    config.allow_plain_passwords = value == "yes";
    return {};
}

std::string set_log_level(GatewayConfig &config, std::string_view value) {
    const auto level = parse_log_level(value);
    if (!level) return "expected info, warn or error";
    config.log_level = *level;
    return {};
}

std::string set_listen(GatewayConfig &config, std::string_view value) {
    const auto where = parse_endpoint(value);
    if (!where) return "expected ADDRESS:PORT, e.g. 127.0.0.1:48300 or [::1]:48300";
    config.listen = *where;
    return {};
}

std::string set_monitor_listen(GatewayConfig &config, std::string_view value) {
    const auto where = parse_endpoint(value);
    if (!where) return "expected ADDRESS:PORT, e.g. 127.0.0.1:48380";
    // The field is empty by default; only a good endpoint gives it a value.
    config.monitor_listen = *where;
    return {};
}

std::string set_monitor_hosts(GatewayConfig &config, std::string_view value) {
    std::vector<std::string> names;
    for (const auto &item : split_list(value)) {
        // This also brings the name into its stored form: "Gw1.Lan." is kept as "gw1.lan".
        auto name = parse_host_name(item);
        if (!name) return "not a host name: \"" + printable(item) + "\"";
        names.push_back(std::move(*name));
    }
    config.monitor_hosts = std::move(names);
    return {};
}

// Built once, on the first call, and kept until the program ends. A null setter marks a file key,
// which must then have its branch in file_field too. The transparent less<> lets apply_line look
// up a string_view without making a string of it.
const std::map<std::string, KeySetter, std::less<>> &key_setters() {
    static const std::map<std::string, KeySetter, std::less<>> setters = {
        {"listen", set_listen},
        {"monitor_listen", set_monitor_listen},
        {"monitor_hosts", set_monitor_hosts},
        {"allow_servers", address_list_key(&GatewayConfig::allowed_servers)},
        {"allow_callers", address_list_key(&GatewayConfig::allowed_callers)},
        {"proxy_protocol_from", address_list_key(&GatewayConfig::proxy_protocol_from)},
        {"allow_programs", set_programs},
        {"users_file", nullptr},   // resolved against the file's folder in apply_line
        {"access_file", nullptr},  // as users_file
        {"tls_cert_file", nullptr},
        {"tls_key_file", nullptr},
        {"tls_client_ca_file", nullptr},
        {"tls", set_tls},
        {"allow_plain_passwords", set_allow_plain_passwords},
        {"max_connections", number_key(&GatewayConfig::max_connections, 1, kMaxMaxConnections)},
        {"max_handshakes", number_key(&GatewayConfig::max_handshakes, 1, kMaxMaxConnections)},
        {"max_frame_size",
         number_key(&GatewayConfig::max_frame_size, kMinMaxFrameSize, kDefaultMaxFrameSize)},
        {"logon_timeout_ms", number_key(&GatewayConfig::logon_timeout_ms, 1, kMaxTimeMs)},
        {"preamble_timeout_ms", number_key(&GatewayConfig::preamble_timeout_ms, 1, kMaxTimeMs)},
        {"idle_check_interval_ms", number_key(&GatewayConfig::idle_check_interval_ms, 1, kMaxTimeMs)},
        {"idle_timeout_ms", number_key(&GatewayConfig::idle_timeout_ms, 1, kMaxTimeMs)},
        {"busy_wait_ms", number_key(&GatewayConfig::busy_wait_ms, 0, kMaxTimeMs)},
        {"max_waiting_per_program", set_max_waiting_per_program},
        {"reregister_grace_ms", number_key(&GatewayConfig::reregister_grace_ms, 0, kMaxTimeMs)},
        {"max_queued_logons", number_key(&GatewayConfig::max_queued_logons, 1, kMaxMaxQueuedLogons)},
        {"logon_failures_before_delay",
         number_key(&GatewayConfig::logon_failures_before_delay, 1, kMaxMaxLogonFailureEntries)},
        {"logon_delay_first_ms", number_key(&GatewayConfig::logon_delay_first_ms, 0, kMaxTimeMs)},
        {"logon_delay_max_ms", number_key(&GatewayConfig::logon_delay_max_ms, 0, kMaxTimeMs)},
        {"max_logon_failure_entries",
         number_key(&GatewayConfig::max_logon_failure_entries, 1, kMaxMaxLogonFailureEntries)},
        {"frame_timeout_ms", number_key(&GatewayConfig::frame_timeout_ms, 1, kMaxTimeMs)},
        {"session_idle_timeout_ms", number_key(&GatewayConfig::session_idle_timeout_ms, 1, kMaxTimeMs)},
        {"max_builtin_table_bytes",
         number_key(&GatewayConfig::max_builtin_table_bytes, 0, std::uint64_t{1} << 30)},
        {"max_builtin_total_bytes",
         number_key(&GatewayConfig::max_builtin_total_bytes, 0, std::numeric_limits<std::uint32_t>::max())},
        {"shutdown_grace_ms", number_key(&GatewayConfig::shutdown_grace_ms, 0, kMaxTimeMs)},
        {"log_level", set_log_level},
    };
    return setters;
}

// The keys that name a file, and where each goes.
std::string *file_field(GatewayConfig &config, std::string_view key) {
    if (key == "users_file") return &config.users_file;
    if (key == "access_file") return &config.access_file;
    if (key == "tls_cert_file") return &config.tls_cert_file;
    if (key == "tls_key_file") return &config.tls_key_file;
    if (key == "tls_client_ca_file") return &config.tls_client_ca_file;
    // No key with a null setter gets here. set_file_key relies on that, as it writes through the
    // result without a test.
    return nullptr;
}

// A file the configuration names (users_file, access_file, the TLS files),
// a relative path taken from the configuration file's folder.
std::string set_file_key(GatewayConfig &config, std::string_view key, std::string_view value,
                         std::string_view file_name) {
    // An empty value has to stop here: joined to the folder below, it would name the folder
    // itself.
    if (value.empty()) return "expected a file name";
    std::filesystem::path path(value);
    // With the configuration in /etc/gw/main.ini, "users" becomes /etc/gw/users and /srv/users
    // stays as it is. A file_name without a folder has an empty parent path, so "users" then stays
    // relative to the working directory.
    if (path.is_relative()) path = std::filesystem::path(file_name).parent_path() / path;
    *file_field(config, key) = path.string();
    return {};
}

// What the parser remembers between lines: the keys already given, and
// on which line, for errors that concern two keys, and those whose value
// was wrong (whose default stays).
struct ParseState {
    // Filled before the value is checked, so a key with a wrong value counts as given too.
    std::map<std::string, int, std::less<>> seen;
    // A subset of the keys in seen.
    std::set<std::string, std::less<>> bad;
};

// The TLS keys together: a certificate needs its key and the other way
// round; tls defaults to required with a certificate and off without; a
// mode or a client CA without a certificate has nothing to work with.
std::string check_tls(GatewayConfig &config, const ParseState &state, std::string_view file_name) {
    // The key must be in seen, as the result of find is used without a test. That holds for the
    // calls below: the file fields are empty until their line is read, and without a certificate
    // the mode is other than off only when a tls line set it.
    const auto at = [&](std::string_view key) {
        return std::string(file_name) + ":" + std::to_string(state.seen.find(key)->second) + ": " +
               std::string(key) + ": ";
    };
    const bool cert = !config.tls_cert_file.empty(), key = !config.tls_key_file.empty();
    // Past these two returns both files are named or neither is, so the tests below look at cert
    // alone.
    if (cert && !key) return at("tls_cert_file") + "needs tls_key_file as well";
    if (key && !cert) return at("tls_key_file") + "needs tls_cert_file as well";
    // A tls line with a wrong value is in seen as well: nothing is derived then, the mode stays
    // off, and the next test adds no second fault.
    if (!state.seen.contains("tls")) config.tls = cert ? TlsMode::required : TlsMode::off;
    if (config.tls != TlsMode::off && !cert) return at("tls") + "needs tls_cert_file and tls_key_file";
    if (!config.tls_client_ca_file.empty() && !cert)
        return at("tls_client_ca_file") + "needs tls_cert_file and tls_key_file";
    return {};
}

// The lines are ini lines: blanks, comments, [gateway] (the one section,
// which may also be left out), and KEY = VALUE with the keys in lower case.
std::string apply_line(GatewayConfig &config, ParseState &state, std::string_view line, int number,
                       std::string_view file_name) {
    const net::IniLine part = net::split_ini_line(line);
    switch (part.kind) {
        case net::IniLine::Kind::blank:
            return {};
        case net::IniLine::Kind::section:
            // A [gateway] line changes no state, so it may stand anywhere and more than once.
            if (part.text != "[gateway]")
                return "unknown section \"" + printable(part.text) + "\" (only [gateway] is known)";
            return {};
        case net::IniLine::Kind::other:
            return "expected KEY = VALUE";
        case net::IniLine::Kind::entry:
            break;
    }
    const std::string_view key = part.name;
    const std::string_view value = part.value;
    const auto setter = key_setters().find(key);
    // Tested before the key is noted, so an unknown key is reported as unknown each time it comes,
    // not as given twice.
    if (setter == key_setters().end()) return "unknown key \"" + printable(key) + "\"";
    if (const auto [earlier, first] = state.seen.emplace(std::string(key), number); !first)
        return "key \"" + std::string(key) + "\" given twice (first on line " +
               std::to_string(earlier->second) + ")";
    // An empty std::function tests as false, which sends the file keys to set_file_key with the
    // file name they need.
    const std::string error =
        setter->second ? setter->second(config, value) : set_file_key(config, key, value, file_name);
    if (error.empty()) return error;
    state.bad.insert(std::string(key));
    return std::string(key) + ": " + error;
}

// A pair of keys where one must not be below the other. Only checked when
// both values were read without a fault, so that a wrong line does not
// bring a second, made-up fault through its default.
struct KeyOrder {
    // Both names must be spelled as in key_setters: they are looked up in ParseState::bad and
    // appear in the error text.
    const char *lower;
    const char *upper;
    std::uint32_t GatewayConfig::*lower_field;
    std::uint32_t GatewayConfig::*upper_field;
};

// Equal values pass. A key left out takes part with its default: idle_check_interval_ms = 100000
// alone is a fault against the default idle_timeout_ms of 90000.
constexpr KeyOrder kKeyOrders[] = {
    {"idle_check_interval_ms", "idle_timeout_ms", &GatewayConfig::idle_check_interval_ms,
     &GatewayConfig::idle_timeout_ms},
    {"logon_delay_first_ms", "logon_delay_max_ms", &GatewayConfig::logon_delay_first_ms,
     &GatewayConfig::logon_delay_max_ms},
};

}  // namespace

// A host name as DNS has it: labels of 1 to 63 letters, digits and '-'
// (neither first nor last), 253 characters at most; one final dot is
// dropped.
std::optional<std::string> parse_host_name(std::string_view text) {
    // Dropped before the length test, so 253 characters and a final dot still pass. Only one dot
    // goes: "a.." becomes "a." and fails on its empty last label.
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return std::nullopt;
    std::string name;
    std::size_t label = 0;
    // Runs one step past the end, where a made-up dot closes the last label with the same test as
    // the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '.';
        if (c == '.') {
            // The test for an empty label comes first: once it has passed, name is not empty, and
            // its last character is the label's last, as the dot has not been added yet.
            if (label == 0 || label > 63 || name.back() == '-') return std::nullopt;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c == '-' && label > 0)) {
            ++label;
        } else {
            return std::nullopt;
        }
        // The condition keeps the made-up dot out of the result.
        if (i < text.size()) name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name;
}

std::string tls_mode_text(const GatewayConfig &config) {
    switch (config.tls) {
        case TlsMode::off:
            return "tls off";
        case TlsMode::allowed:
            return config.tls_client_ca_file.empty() ? "tls allowed" : "tls allowed with client certificates";
        case TlsMode::required:
            break;
    }
    return config.tls_client_ca_file.empty() ? "tls required" : "tls required with client certificates";
}

// Worked out at each call, so it follows max_connections whenever that changes: 256 gives 64, and
// 3 gives 0 by whole division, which is raised to 1. A number that was set is returned as it is,
// without being held against max_connections.
std::uint32_t waiting_per_program_limit(const GatewayConfig &config) {
    if (config.max_waiting_per_program) return *config.max_waiting_per_program;
    return std::max<std::uint32_t>(1, config.max_connections / kDefaultWaitingShareOfConnections);
}

Checked<GatewayConfig> check_config(std::string_view text, std::string_view file_name) {
    Checked<GatewayConfig> checked;
    ParseState state;
    // apply_line changes checked.value in place, line by line, and goes on after a fault, so the
    // result holds the good lines even when errors is not empty.
    checked.errors = faults_of_each_line(text, file_name, [&](std::string_view line, int number) {
        return apply_line(checked.value, state, line, number, file_name);
    });
    // Needs all lines read, since a certificate, its key and the mode may come in any order. It
    // adds one fault at most.
    if (std::string error = check_tls(checked.value, state, file_name); !error.empty())
        checked.errors.push_back(std::move(error));
    for (const auto &order : kKeyOrders) {
        if (state.bad.contains(order.lower) || state.bad.contains(order.upper)) continue;
        if (checked.value.*order.upper_field < checked.value.*order.lower_field)
            checked.errors.push_back(std::string(file_name) + ": " + order.upper + " must not be below " +
                                     order.lower);
    }
    return checked;
}

// The limit is 65536 bytes. check_config is handed over as the check for the text, so a file and a
// text in memory follow the same rules.
Checked<GatewayConfig> check_config_file(const std::string &path) {
    return check_small_file<GatewayConfig>(path, kMaxConfigFileBytes, "configuration file", check_config);
}

// The whole text is checked even when its first line is at fault; only the result is cut down to
// one error.
ConfigResult parse_config(std::string_view text, std::string_view file_name) {
    return first_fault_or_value<ConfigResult>(check_config(text, file_name));
}

ConfigResult load_config(const std::string &path) {
    return first_fault_or_value<ConfigResult>(check_config_file(path));
}

std::vector<std::string_view> config_keys() {
    std::vector<std::string_view> keys;
    // The views point at the keys of the static map, so they outlast this call, and they come in
    // the map's alphabetical order.
    for (const auto &[key, setter] : key_setters()) keys.push_back(key);
    return keys;
}

}  // namespace nym::gw
