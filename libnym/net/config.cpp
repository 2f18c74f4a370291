/*
 * Turns one section of an ini file into a checked Destination, and gateway service names into port
 * numbers. load_destination finds and reads the file, picks the section and hands it to
 * destination_from_section, which refuses unknown keys first, then fills in the fields that depend
 * on TYPE, the optional numbers and the TLS settings, stopping at the first fault. take_endpoint
 * then copies what a connection needs into a GatewayEndpoint. The environment readers work on
 * values that are already filled in, so they have to run after it for the environment to win. A
 * single gateway's service stays text until resolve_service is called, while entries of GATEWAYS
 * are resolved as they are parsed.
 */
#include "config.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "errors.h"
#include "protocol.h"
#include "socket.h"
#include "strict_number.h"

namespace nym::net {
namespace {

// check_keys refuses any key that is not listed here, so a new setting has to be added to this
// table as well as to the code that reads it. The comparison there is exact, so entries must be
// spelled as the ini reader delivers keys, in upper case.
constexpr const char *kKnownKeys[] = {
    "TYPE",          "PROGRAM_ID",    "GATEWAY_HOST",    "GATEWAY_SERVICE",    "GATEWAYS",
    "GATEWAY_ORDER", "HOST",          "SYSTEM_NUMBER",   "CONNECT_TIMEOUT_MS", "HANDSHAKE_TIMEOUT_MS",
    "TRACE",         "COMPRESSION",   "CALL_TIMEOUT_MS", "REGISTER_RETRY_MS",  "TLS",
    "TLS_CA_FILE",   "TLS_CERT_FILE", "TLS_KEY_FILE",    "TLS_SERVER_NAME",    "MAX_TABLE_BYTES"};

// The keys that only mean something with TLS = ON.
constexpr const char *kTlsDetailKeys[] = {"TLS_CA_FILE", "TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_SERVER_NAME"};

// Longest TLS_SERVER_NAME: a DNS name is at most 253 bytes.
constexpr std::size_t kMaxServerNameBytes = 253;

std::string where(const IniFile &file, int line) {
    return file.file_name + ":" + std::to_string(line) + ": ";
}

Status config_fault(const IniFile &file, int line, const std::string &what) {
    return Status::fail(key::config, where(file, line) + what);
}

// The value of a key that must be there and not be empty.
Status required(const IniFile &file, const IniSection &section, const char *key_name, std::string &out) {
    // A missing key and an empty value are the same fault here. The message cites the section's
    // line, since a missing key has no line of its own.
    const IniEntry *e = section.find(key_name);
    if (e == nullptr || e->value.empty()) {
        return config_fault(file, section.line, "destination " + section.name + " has no " + key_name);
    }
    out = e->value;
    return {};
}

// value comes in holding the default and keeps it when the key is absent. low must not be
// negative, because both bounds are cast to unsigned 64-bit numbers for parse_number.
Status optional_number(const IniFile &file, const IniSection &section, const char *key_name, long low,
                       long high, long &value) {
    const IniEntry *e = section.find(key_name);
    if (e == nullptr) return {};
    const auto number =
        parse_number(e->value, static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high));
    if (!number) {
        return config_fault(file, e->line,
                            std::string(key_name) + " must be a number from " + std::to_string(low) + " to " +
                                std::to_string(high));
    }
    // The cast back loses nothing: the number is at most high, which was itself a long.
    value = static_cast<long>(*number);
    return {};
}

// A number of bytes of table lines, 1 .. kMaxMaxTableBytes, held in 64 bits
// on every target.
Status optional_table_bytes(const IniFile &file, const IniSection &section, std::uint64_t &value) {
    const IniEntry *e = section.find("MAX_TABLE_BYTES");
    if (e == nullptr) return {};
    const auto number = parse_number(e->value, 1, kMaxMaxTableBytes);
    if (!number) {
        return config_fault(
            file, e->line,
            "MAX_TABLE_BYTES must be a number of bytes from 1 to " + std::to_string(kMaxMaxTableBytes));
    }
    value = *number;
    return {};
}

// The environment variable's text for a message: cut short, control bytes
// shown as '?'.
std::string shown_value(const char *text) {
    std::string shown;
    // The cast to unsigned char matters where char is signed: bytes from 0x80 up would otherwise
    // be negative, count as below 0x20 and turn into '?'. The limit counts bytes, so a multibyte
    // character can be cut at the 40th.
    for (const char *c = text; *c != '\0' && shown.size() < 40; ++c)
        shown += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? '?' : *c;
    return shown;
}

// Makes a misspelled key an error instead of a setting that silently has no effect. Of several
// unknown keys, the first in the order of section.entries is reported.
Status check_keys(const IniFile &file, const IniSection &section) {
    for (const IniEntry &e : section.entries) {
        bool known = false;
        for (const char *k : kKnownKeys) known = known || e.key == k;
        if (!known) return config_fault(file, e.line, "unknown key " + e.key);
    }
    return {};
}

// GATEWAYS instead of GATEWAY_HOST and GATEWAY_SERVICE: a group of one or
// more gateways. host and service become those of the first.
Status gateways_from_section(const IniFile &file, const IniSection &section, const IniEntry &list,
                             Destination &out) {
    // The mere presence of either key counts, even with an empty value. Otherwise it would be
    // unclear which gateway the section means.
    for (const char *single : {"GATEWAY_HOST", "GATEWAY_SERVICE"}) {
        if (section.find(single) != nullptr) {
            return config_fault(file, list.line,
                                std::string("GATEWAYS and ") + single +
                                    " exclude each other: name the gateways in GATEWAYS only");
        }
    }
    std::string fault;
    if (!parse_gateway_list(list.value, out.gateways, fault)) return config_fault(file, list.line, fault);
    // front() is valid because parse_gateway_list succeeds only with at least one entry in the
    // list.
    out.host = out.gateways.front().host;
    out.service = out.gateways.front().service;
    return {};
}

// Reads TYPE first, since it decides which other keys are required. The value is compared exactly,
// so "r" or "a" is refused, unlike the values that go through same_name.
Status fill_by_type(const IniFile &file, const IniSection &section, Destination &out) {
    std::string type;
    if (Status s = required(file, section, "TYPE", type); !s) return s;
    if (type == "R") {
        out.type = DestinationType::registered;
        if (Status s = required(file, section, "PROGRAM_ID", out.program_id); !s) return s;
        // This has to come before the two required() calls below: a section with GATEWAYS must not
        // have GATEWAY_HOST or GATEWAY_SERVICE, and they would report them as missing.
        if (const IniEntry *list = section.find("GATEWAYS"))
            return gateways_from_section(file, section, *list, out);
        if (Status s = required(file, section, "GATEWAY_HOST", out.host); !s) return s;
        return required(file, section, "GATEWAY_SERVICE", out.service);
    }
    if (type == "A") {
        out.type = DestinationType::logon;
        // A logon destination has one gateway, so the group keys are refused here rather than
        // ignored.
        for (const char *group_key : {"GATEWAYS", "GATEWAY_ORDER"}) {
            if (const IniEntry *e = section.find(group_key))
                return config_fault(file, e->line,
                                    std::string(group_key) + " is for TYPE=R destinations only");
        }
        if (Status s = required(file, section, "HOST", out.host); !s) return s;
        if (Status s = required(file, section, "SYSTEM_NUMBER", out.system_number); !s) return s;
        if (!valid_system_number(out.system_number)) {
            // find cannot return null here, because required() has just read this key.
            return config_fault(file, section.find("SYSTEM_NUMBER")->line,
                                "SYSTEM_NUMBER must be two digits");
        }
        const IniEntry *service = section.find("GATEWAY_SERVICE");
        // An empty GATEWAY_SERVICE counts as not given. SYSTEM_NUMBER 42 then yields the service
        // "zolgw42".
        out.service = service && !service->value.empty() ? service->value : system_service(out.system_number);
        return {};
    }
    // TYPE is known to exist at this point, so its entry can supply the line.
    return config_fault(file, section.find("TYPE")->line, "TYPE must be R or A");
}

// Accepts the bytes 0x21 to 0x7e, which rules out blanks, control bytes and anything outside
// ASCII. An empty text passes, so callers test for that separately.
bool printable_name(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

// TLS, TLS_CA_FILE, TLS_CERT_FILE, TLS_KEY_FILE and TLS_SERVER_NAME. The
// detail keys need TLS = ON: a CA file under TLS = OFF would look like a
// secured destination that is not one.
Status tls_from_section(const IniFile &file, const IniSection &section, TlsSettings &out) {
    if (const IniEntry *tls = section.find("TLS")) {
        if (same_name(tls->value, "ON")) {
            out.enabled = true;
        } else if (!same_name(tls->value, "OFF")) {
            return config_fault(file, tls->line, "TLS must be ON or OFF");
        }
    }
    // TLS has to be evaluated before this loop, which depends on out.enabled. The order of the
    // keys in the file does not matter, since each is looked up by name.
    for (const char *name : kTlsDetailKeys) {
        const IniEntry *e = section.find(name);
        if (e == nullptr) continue;
        if (!out.enabled) return config_fault(file, e->line, std::string(name) + " needs TLS = ON");
        if (e->value.empty()) return config_fault(file, e->line, std::string(name) + " must not be empty");
    }
    // The loop above has refused empty values, so an empty string from here on means that the key
    // is absent.
    const auto value = [&](const char *name) {
        const IniEntry *e = section.find(name);
        return e != nullptr ? e->value : std::string();
    };
    out.ca_file = value("TLS_CA_FILE");
    out.cert_file = value("TLS_CERT_FILE");
    out.key_file = value("TLS_KEY_FILE");
    out.server_name = value("TLS_SERVER_NAME");
    // The two sides differ exactly when one of the files is given without the other.
    if (out.cert_file.empty() != out.key_file.empty()) {
        // Picks the key that is present, so the lookup cannot return null and the message points
        // at a real line. With cert_file empty, that is TLS_KEY_FILE.
        const IniEntry *given = section.find(out.cert_file.empty() ? "TLS_KEY_FILE" : "TLS_CERT_FILE");
        return config_fault(file, given->line,
                            "TLS_CERT_FILE and TLS_KEY_FILE go together: give both or neither");
    }
    if (!out.server_name.empty() &&
        (out.server_name.size() > kMaxServerNameBytes || !printable_name(out.server_name))) {
        return config_fault(
            file, section.find("TLS_SERVER_NAME")->line,
            "TLS_SERVER_NAME must be a host name or address of at most 253 bytes without blanks");
    }
    return {};
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the caller's text, not a copy, and must not outlive it. A text of
// blanks only becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// One entry of GATEWAYS: host:service, or [address]:service for IPv6.
bool parse_gateway_entry(std::string_view entry, GatewayAddress &out, std::string &fault) {
    const std::string quoted = "GATEWAYS entry '" + std::string(entry) + "'";
    std::string_view host;
    std::string_view service;
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            fault = quoted + " lacks the ']' after its IPv6 address";
            return false;
        }
        // For "[::1]:3300" close is 4, so the host is the 3 characters "::1" and rest is ":3300".
        // The host is not trimmed in this form, so a blank inside the brackets is refused by
        // printable_name below.
        host = entry.substr(1, close - 1);
        const std::string_view rest = entry.substr(close + 1);
        if (rest.empty() || rest.front() != ':') {
            fault = quoted + " has no service (host:service)";
            return false;
        }
        service = trimmed(rest.substr(1));
    } else {
        // Splitting at the last colon leaves any earlier ones in the host, where the check below
        // finds them. "::1:3300" gives the host "::1" and is refused, because without brackets it
        // could also be an address with no service.
        const auto colon = entry.rfind(':');
        if (colon == std::string_view::npos) {
            fault = quoted + " has no service (host:service)";
            return false;
        }
        host = trimmed(entry.substr(0, colon));
        service = trimmed(entry.substr(colon + 1));
        if (host.find(':') != std::string_view::npos) {
            fault = quoted + ": write an IPv6 address as [address]:service";
            return false;
        }
    }
    if (host.empty()) {
        fault = quoted + " has no host (host:service)";
        return false;
    }
    if (service.empty()) {
        fault = quoted + " has no service (host:service)";
        return false;
    }
    // Both parts are known not to be empty here, which printable_name alone would let pass.
    if (host.size() > kMaxServerNameBytes || !printable_name(host) || !printable_name(service)) {
        fault = quoted + ": host and service are names or numbers without blanks";
        return false;
    }
    out.host = std::string(host);
    out.service = std::string(service);
    // Resolving now reports a bad service together with its entry, and gives parse_gateway_list
    // the port it needs to recognise duplicates. On failure out is already partly filled, and the
    // caller discards it.
    if (Status s = resolve_service(out.service, out.port); !s) {
        fault = quoted + ": " + s.message();
        return false;
    }
    return true;
}

}  // namespace

// Takes one entry per round and cuts it off the front of text. After a failure, out still holds
// the entries accepted before the fault, so its content counts only when the result is true.
bool parse_gateway_list(std::string_view text, std::vector<GatewayAddress> &out, std::string &fault) {
    out.clear();
    for (;;) {
        const auto comma = text.find(',');
        // Without a comma, comma is npos and substr takes all that is left, so the last entry
        // needs no special case.
        const std::string_view entry = trimmed(text.substr(0, comma));
        // Also catches an empty value and a trailing comma: in "a:1," the second round is left
        // with an empty text.
        if (entry.empty()) {
            fault = "GATEWAYS has an empty entry: list host:service, host:service, ...";
            return false;
        }
        // Tested before the entry is parsed and added: with 16 gateways in the list, one more
        // entry is a fault, while exactly 16 pass.
        if (out.size() == kMaxGroupGateways) {
            fault = "GATEWAYS names more than " + std::to_string(kMaxGroupGateways) + " gateways";
            return false;
        }
        GatewayAddress g;
        if (!parse_gateway_entry(entry, g, fault)) return false;
        for (const GatewayAddress &seen : out) {
            // Ports are compared instead of service texts, so one gateway written once with a
            // service name and once with that name's port number is still found. Hosts are
            // compared as names and not looked up, so two names for one machine count as two
            // gateways.
            if (same_name(seen.host, g.host) && seen.port == g.port) {
                fault = "GATEWAYS names " + address_text(g.host, g.port) + " twice";
                return false;
            }
        }
        out.push_back(std::move(g));
        // The only successful way out, reached after at least one push_back.
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// The views point at string literals, so they stay valid for the life of the program.
std::vector<std::string_view> destination_keys() {
    return {std::begin(kKnownKeys), std::end(kKnownKeys)};
}

// The environment is read again at each call, so a changed variable applies from the next load.
// The fallback path is relative to the current working directory.
std::string config_path() {
    const char *env = std::getenv(kConfigEnvironment);
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("./") + kConfigFileName;
}

// Compares the text with the name proto::codec_name gives for each codec, so the spelling is kept
// in one place. A new codec has to be added to this list before it can be configured. codec is
// left alone when nothing matches.
bool parse_codec(std::string_view text, std::uint8_t &codec) {
    for (const std::uint8_t c : {std::uint8_t{0}, proto::kCodecLz4, proto::kCodecZstd}) {
        if (same_name(text, proto::codec_name(c))) {
            codec = c;
            return true;
        }
    }
    return false;
}

// value should already hold the destination's setting or the default, as this overwrites it only
// with a valid number. An explicit 0 is accepted and overrides a limit from the file, whereas an
// empty variable changes nothing.
Status milliseconds_from_environment(const char *name, int &value) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return {};
    const auto number = parse_number(text, 0, kMaxTimeoutMs);
    if (!number) {
        return Status::fail(key::config, std::string("environment variable ") + name +
                                             " must be a number of milliseconds from 0 to " +
                                             std::to_string(kMaxTimeoutMs) + ", not '" + shown_value(text) +
                                             "'");
    }
    // Fits an int, since the number is at most kMaxTimeoutMs, 3600000.
    value = static_cast<int>(*number);
    return {};
}

// Unlike the timeouts, 0 is refused here: there is no value that means "no limit".
Status table_bytes_from_environment(const char *name, std::uint64_t &value) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return {};
    const auto number = parse_number(text, 1, kMaxMaxTableBytes);
    if (!number) {
        return Status::fail(key::config, std::string("environment variable ") + name +
                                             " must be a number of bytes from 1 to " +
                                             std::to_string(kMaxMaxTableBytes) + ", not '" +
                                             shown_value(text) + "'");
    }
    value = *number;
    return {};
}

std::uint64_t default_max_table_bytes() {
    // Half the memory, so that one call cannot take the machine's memory
    // away from everything else on it; the machine's size is read once.
    static const std::uint64_t half_memory = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 when it cannot tell, and the cap then serves as the default.
        if (pages <= 0 || page_size <= 0) return kMaxTableBytesCap;
        // Both factors are widened before multiplying, as the product may not fit a 32-bit long.
        // With 1572864 pages of 4096 bytes (6 GiB) the result is 3 GiB, which is below the 4 GiB
        // cap and becomes the default; with 16 GiB of memory the cap applies.
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
    }();
    return std::min(kMaxTableBytesCap, half_memory);
}

// out is reset first, so nothing from an earlier use survives. After a failure it may be partly
// filled and should not be used.
Status destination_from_section(const IniFile &file, const IniSection &section, Destination &out) {
    out = Destination{};
    out.name = section.name;
    if (Status s = check_keys(file, section); !s) return s;
    if (Status s = fill_by_type(file, section, out); !s) return s;
    // optional_number works on long, while the fields are int. These locals start with the
    // defaults from Destination, so absent keys keep them, and the upper bound kMaxTimeoutMs makes
    // the casts back lossless.
    long connect = out.connect_timeout_ms;
    long handshake = out.handshake_timeout_ms;
    long trace = 0;
    if (Status s = optional_number(file, section, "CONNECT_TIMEOUT_MS", 1, kMaxTimeoutMs, connect); !s)
        return s;
    if (Status s = optional_number(file, section, "HANDSHAKE_TIMEOUT_MS", 1, kMaxTimeoutMs, handshake); !s) {
        return s;
    }
    if (Status s = optional_number(file, section, "TRACE", 0, 1, trace); !s) return s;
    long call = out.call_timeout_ms;
    long retry = out.register_retry_ms;
    // 0 is allowed for this and for REGISTER_RETRY_MS, where it means no limit and a single try.
    // The connect and handshake timeouts above start at 1.
    if (Status s = optional_number(file, section, "CALL_TIMEOUT_MS", 0, kMaxTimeoutMs, call); !s) return s;
    if (Status s = optional_number(file, section, "REGISTER_RETRY_MS", 0, kMaxTimeoutMs, retry); !s) return s;
    if (Status s = optional_table_bytes(file, section, out.max_table_bytes); !s) return s;
    out.call_timeout_ms = static_cast<int>(call);
    out.register_retry_ms = static_cast<int>(retry);
    out.connect_timeout_ms = static_cast<int>(connect);
    out.handshake_timeout_ms = static_cast<int>(handshake);
    out.trace = trace == 1;
    if (const IniEntry *order = section.find("GATEWAY_ORDER")) {
        if (same_name(order->value, "ordered")) {
            out.gateway_order = GatewayOrder::ordered;
        } else if (!same_name(order->value, "random")) {
            return config_fault(file, order->line, "GATEWAY_ORDER must be ordered or random");
        }
    }
    if (const IniEntry *compression = section.find("COMPRESSION")) {
        if (!parse_codec(compression->value, out.compression))
            return config_fault(file, compression->line, "COMPRESSION must be off, lz4 or zstd");
    }
    return tls_from_section(file, section, out.tls);
}

// The file is read afresh at each call and nothing is cached. missing lets a caller tell an
// undefined destination from a faulty one: from_destination then takes the name as a program ID if
// a gateway was given in full.
Status load_destination(std::string_view name, Destination &out, bool *missing) {
    const std::string path = config_path();
    IniFile file;
    std::string error;
    if (missing != nullptr) *missing = false;
    // Only ENOENT counts as missing. With any other error, such as a directory that may not be
    // searched, control goes on to read_ini_file, and a failure there is reported as a fault and
    // not as missing.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        if (missing != nullptr) *missing = true;
        return Status::fail(key::config,
                            "destination " + std::string(name) + ": no configuration file " + path);
    }
    if (!read_ini_file(path, file, error)) return Status::fail(key::config, error);
    const IniSection *section = file.find(name);
    if (section == nullptr) {
        if (missing != nullptr) *missing = true;
        return Status::fail(key::config, "destination " + std::string(name) + " not found in " + path);
    }
    return destination_from_section(file, *section, out);
}

// port is not set here: the caller still has to run resolve_service on the final service, which -g
// and -x may have replaced. compression and the call and retry times are not part of
// GatewayEndpoint, so whoever needs them takes them from d.
void take_endpoint(const Destination &d, GatewayEndpoint &out) {
    out.program_id = d.program_id;
    out.host = d.host;
    out.service = d.service;
    out.connect_timeout_ms = d.connect_timeout_ms;
    out.handshake_timeout_ms = d.handshake_timeout_ms;
    out.max_table_bytes = d.max_table_bytes;
    out.trace = out.trace || d.trace;
    out.tls = d.tls;
    out.destination = d.name;
    // One gateway named in GATEWAYS is no group: host and service say it.
    out.group = d.gateways.size() > 1 ? d.gateways : std::vector<GatewayAddress>{};
    out.order = d.gateway_order;
}

bool valid_system_number(std::string_view system_number) {
    return system_number.size() == 2 && system_number[0] >= '0' && system_number[0] <= '9' &&
           system_number[1] >= '0' && system_number[1] <= '9';
}

std::string system_service(std::string_view system_number) {
    return std::string(kGatewayServicePrefix) + std::string(system_number);
}

// Tries a port number, then the services database, then the built-in zolgwNN rule. port is written
// only on success.
Status resolve_service(std::string_view service, std::uint16_t &port) {
    // A leading digit settles that the text is a port number, so "33x" fails here and is never
    // looked up as a name. 0 is refused as well.
    if (!service.empty() && service[0] >= '0' && service[0] <= '9') {
        const auto number = parse_number(service, 1, 65535);
        if (!number) {
            return Status::fail(key::config,
                                "bad gateway service " + std::string(service) + ": not a port number");
        }
        port = static_cast<std::uint16_t>(*number);
        return {};
    }
    // getservbyname needs a terminated string, which a string_view does not promise.
    const std::string name(service);
    // getservbyname is not reentrant; the library runs on one thread.
    if (const servent *entry = name.empty() ? nullptr : getservbyname(name.c_str(), "tcp")) {
        // s_port is in network byte order.
        port = ntohs(static_cast<std::uint16_t>(entry->s_port));
        return {};
    }
    // Comes after the lookup, so an entry in the services database takes precedence over the
    // computed port.
    const std::string_view prefix = kGatewayServicePrefix;
    // The length is tested first, which keeps both substr calls within the text. Exactly two
    // digits must follow the prefix, so "zolgw7" and "zolgw007" are unknown services.
    if (service.size() == prefix.size() + 2 && service.substr(0, prefix.size()) == prefix &&
        valid_system_number(service.substr(prefix.size()))) {
        // "zolgw42" gives 48300 + 42 = 48342. The highest result is 48399, which fits 16 bits.
        port = static_cast<std::uint16_t>(kGatewayBasePort +
                                          parse_number(service.substr(prefix.size()), 0, 99).value_or(0));
        return {};
    }
    // An empty service also ends up here, shown as '' in the message.
    return Status::fail(key::config, "unknown gateway service '" + name + "'");
}

}  // namespace nym::net
