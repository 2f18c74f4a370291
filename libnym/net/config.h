// The library's configuration: destinations in the ini file (NYM_INI, else
// ./zolnym.ini) and the resolution of gateway services to ports. See
// docs/configuration.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ini.h"
#include "status.h"

namespace nym::net {

inline constexpr const char *kConfigEnvironment = "NYM_INI";
inline constexpr const char *kConfigFileName = "zolnym.ini";
// A service "zolgwNN" that the services database does not know is this
// port plus NN.
inline constexpr std::uint16_t kGatewayBasePort = 48300;
inline constexpr const char *kGatewayServicePrefix = "zolgw";
inline constexpr const char *kDefaultSystemNumber = "00";
inline constexpr int kDefaultConnectTimeoutMs = 10000;
// How long OPENED, REGISTERED or REFUSED may take to come; the gateway may
// hold an OPEN while every server of the program is busy.
inline constexpr int kDefaultHandshakeTimeoutMs = 60000;
inline constexpr int kMaxTimeoutMs = 3600000;
// CALL_TIMEOUT_MS: how long one call may take from sending to the end of
// the reply; 0 waits for ever. NYM_CALL_TIMEOUT_MS, when set, overrides it.
inline constexpr int kDefaultCallTimeoutMs = 0;
inline constexpr const char *kCallTimeoutEnvironment = "NYM_CALL_TIMEOUT_MS";
// REGISTER_RETRY_MS: how long a registration tries again while the gateway
// cannot be reached; 0 tries once. NYM_REGISTER_RETRY_MS overrides it.
inline constexpr int kDefaultRegisterRetryMs = 30000;
inline constexpr const char *kRegisterRetryEnvironment = "NYM_REGISTER_RETRY_MS";
// MAX_TABLE_BYTES: the most bytes of table lines one call may bring to a
// server, and one reply to a caller; more are read and dropped, and the call
// fails with NYM_ERROR_LIMIT. NYM_MAX_TABLE_BYTES, when set, overrides it.
// The default is the smaller of kMaxTableBytesCap and half the machine's
// memory (default_max_table_bytes).
inline constexpr const char *kMaxTableBytesEnvironment = "NYM_MAX_TABLE_BYTES";
inline constexpr std::uint64_t kMaxTableBytesCap = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxMaxTableBytes = std::uint64_t{1} << 62;
std::uint64_t default_max_table_bytes();

enum class DestinationType { registered, logon };

// GATEWAYS: the most gateways one destination may name.
inline constexpr std::size_t kMaxGroupGateways = 16;

// One gateway of a group: host and service as written, and the service's
// port.
struct GatewayAddress {
    std::string host;
    std::string service;
    std::uint16_t port = 0;
};

// GATEWAY_ORDER: the order in which a caller tries the gateways of a group.
// random (the default) spreads callers over the group; ordered tries them
// as listed, so the first one takes every call while it can.
enum class GatewayOrder { random, ordered };

// How a connection to the gateway is secured: TLS = ON | OFF and the files
// and name that go with it. With TLS on, the gateway's certificate is always
// verified, its name included.
struct TlsSettings {
    bool enabled = false;
    std::string ca_file;      // TLS_CA_FILE; empty: the system's CAs
    std::string cert_file;    // TLS_CERT_FILE: our certificate, with key_file; empty: none
    std::string key_file;     // TLS_KEY_FILE
    std::string server_name;  // TLS_SERVER_NAME; empty: the gateway host
};

struct Destination {
    std::string name;
    DestinationType type = DestinationType::registered;
    std::string program_id;     // TYPE=R
    std::string host;           // the gateway's host: GATEWAY_HOST (R) or HOST (A)
    std::string service;        // GATEWAY_SERVICE; for A by default zolgw<SYSTEM_NUMBER>
    std::string system_number;  // TYPE=A
    // GATEWAYS: the group, in the order written; empty when the destination
    // names one gateway with GATEWAY_HOST and GATEWAY_SERVICE. host and
    // service are then those of its first gateway.
    std::vector<GatewayAddress> gateways;
    GatewayOrder gateway_order = GatewayOrder::random;
    int connect_timeout_ms = kDefaultConnectTimeoutMs;
    int handshake_timeout_ms = kDefaultHandshakeTimeoutMs;
    bool trace = false;
    // COMPRESSION: the codec a caller packs its table data with, and asks
    // the server to pack the reply's with (0: off, the default).
    std::uint8_t compression = 0;
    int call_timeout_ms = kDefaultCallTimeoutMs;      // callers only
    int register_retry_ms = kDefaultRegisterRetryMs;  // servers only
    std::uint64_t max_table_bytes = default_max_table_bytes();
    TlsSettings tls;
};

// What every connection to a gateway takes from its destination: the
// program ID, where the gateway is, how long connecting and the handshake
// may take, and whether the connection is traced.
struct GatewayEndpoint {
    std::string program_id;
    std::string host;
    std::string service;
    std::uint16_t port = 0;  // service resolved
    int connect_timeout_ms = kDefaultConnectTimeoutMs;
    int handshake_timeout_ms = kDefaultHandshakeTimeoutMs;
    bool trace = false;
    // What one call may bring to a server, or one reply to a caller.
    std::uint64_t max_table_bytes = default_max_table_bytes();
    TlsSettings tls;
    std::string destination;  // the section the settings came from; empty without one
    // The destination's group (two or more gateways); empty for one gateway,
    // which host, service and port name.
    std::vector<GatewayAddress> group;
    GatewayOrder order = GatewayOrder::random;
    // Points these settings at gateway g alone (a copy of a group's
    // settings, for one gateway of it).
    void aim_at(const GatewayAddress &g) {
        group.clear();
        host = g.host;
        service = g.service;
        port = g.port;
    }
};

// Takes d's program ID, gateway (or group), timeouts, table limit and TLS
// settings into out; d's TRACE switches tracing on and never off (a -t
// option may have switched it on already).
void take_endpoint(const Destination &d, GatewayEndpoint &out);

// Every key a destination's section may hold, in upper case, as the reader
// knows them (zolnym.ini(5) documents each).
std::vector<std::string_view> destination_keys();

// The configuration file's path: $NYM_INI when set and not empty, else
// ./zolnym.ini.
std::string config_path();

// Reads the configuration file and fills out from section [name]. When
// missing is given, it is set when there is no such file or no such section
// (other faults are not "missing").
Status load_destination(std::string_view name, Destination &out, bool *missing = nullptr);
// Fills out from one parsed section; every fault names the file and line.
Status destination_from_section(const IniFile &file, const IniSection &section, Destination &out);

// True for a system number of two digits.
bool valid_system_number(std::string_view system_number);
// "zolgw" followed by the system number.
std::string system_service(std::string_view system_number);

// A port number (1..65535), a name in the services database (tcp), or
// zolgwNN -> kGatewayBasePort + NN.
Status resolve_service(std::string_view service, std::uint16_t &port);

// Splits the value of GATEWAYS, "host:service, [v6 address]:service, ...",
// into out (services resolved); a fault says what is wrong with the list.
bool parse_gateway_list(std::string_view text, std::vector<GatewayAddress> &out, std::string &fault);

// COMPRESSION's value: "off", "lz4" or "zstd" (any case) -> 0 or the
// codec's bit.
bool parse_codec(std::string_view text, std::uint8_t &codec);

// A number of milliseconds (0 .. kMaxTimeoutMs) from the environment
// variable name: value stays as it is when the variable is not set or
// empty; any other text that is not such a number fails with key
// NYM_ERROR_CONFIG.
Status milliseconds_from_environment(const char *name, int &value);
// The same for a number of bytes from 1 to kMaxMaxTableBytes.
Status table_bytes_from_environment(const char *name, std::uint64_t &value);

}  // namespace nym::net
