// The gateway's settings: built-in defaults, overridden by an ini file
// (nymgw --config FILE) and then by the command line. docs/gateway.md lists
// every key with its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access_rules.h"
#include "address_rule.h"
#include "endpoint.h"
#include "log.h"
#include "program_filter.h"
#include "text_parse.h"

namespace nym::gw {

// Defaults and bounds of the limits.
inline constexpr std::uint32_t kDefaultMaxConnections = 256;
inline constexpr std::uint32_t kMaxMaxConnections = 100000;
inline constexpr std::uint32_t kDefaultMaxFrameSize = 1024 * 1024;
inline constexpr std::uint32_t kMinMaxFrameSize = 4096;
inline constexpr std::uint32_t kDefaultLogonTimeoutMs = 10'000;
// A peer of ours sends its preamble as soon as it has connected; a socket
// that stays silent this long is closed long before the logon time is over.
inline constexpr std::uint32_t kDefaultPreambleTimeoutMs = 2'000;
// Connections still in their handshake at once. The rest of max_connections
// stays for registered servers and sessions; at this limit the connection
// that has waited longest in its handshake makes room for a new one.
inline constexpr std::uint32_t kDefaultMaxHandshakes = 128;
inline constexpr std::uint32_t kDefaultIdleCheckIntervalMs = 30'000;
inline constexpr std::uint32_t kDefaultIdleTimeoutMs = 90'000;
inline constexpr std::uint32_t kDefaultBusyWaitMs = 5'000;
// Unless set, the callers that may wait for one program at once are this
// part of max_connections (a quarter), so that the backlog of one program
// leaves most connections to the callers and servers of others.
inline constexpr std::uint32_t kDefaultWaitingShareOfConnections = 4;
// How long after a session ends its server counts as coming back.
inline constexpr std::uint32_t kDefaultReregisterGraceMs = 2'000;
// Password checks that may wait for their turn; more logons are refused.
inline constexpr std::uint32_t kDefaultMaxQueuedLogons = 32;
inline constexpr std::uint32_t kMaxMaxQueuedLogons = 100000;
// Failed logons per source address and per client/user pair before each
// further attempt has to wait: first this long, doubling per failure up to
// the longest wait. 0 ms as the first wait turns the waits off.
inline constexpr std::uint32_t kDefaultLogonFailuresBeforeDelay = 5;
inline constexpr std::uint32_t kDefaultLogonDelayFirstMs = 1'000;
inline constexpr std::uint32_t kDefaultLogonDelayMaxMs = 60'000;
// Addresses and client/user pairs whose failures are remembered (each);
// past it the one whose last failure is oldest is forgotten.
inline constexpr std::uint32_t kDefaultMaxLogonFailureEntries = 10'000;
inline constexpr std::uint32_t kMaxMaxLogonFailureEntries = 1'000'000;
// Time a frame of a session may take to arrive whole from its first byte,
// and to be taken by its peer once its write has begun.
inline constexpr std::uint32_t kDefaultFrameTimeoutMs = 30'000;
inline constexpr std::uint32_t kDefaultMaxBuiltinTableBytes = 16 * 1024 * 1024;
// Bytes of table lines the built-in functions hold for all calls at once.
inline constexpr std::uint32_t kDefaultMaxBuiltinTotalBytes = 64 * 1024 * 1024;
// How long a session may stay without a call in flight before the gateway
// ends it, so that a caller that keeps its connection open and calls
// nothing cannot hold a server for ever.
inline constexpr std::uint32_t kDefaultSessionIdleTimeoutMs = 300'000;
// How long a stopping gateway lets running calls finish before it cuts them.
inline constexpr std::uint32_t kDefaultShutdownGraceMs = 10'000;
inline constexpr std::uint32_t kMaxTimeMs = 24 * 3600 * 1000;
// A configuration file is a few dozen lines; anything far larger is a mistake.
inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024;

// Whether connections may or must use TLS. Both share the listening port.
enum class TlsMode { off, allowed, required };

struct GatewayConfig {
    Endpoint listen{*parse_ip_address("127.0.0.1"), kBasePort};
    AddressFilter allowed_servers = AddressFilter::loopback();
    AddressFilter allowed_callers = AddressFilter::loopback();
    // Balancers whose connections begin with a PROXY protocol header (and
    // must): the address it names stands for the peer's in every rule, log
    // line and count. Empty: no header is taken from anyone.
    AddressFilter proxy_protocol_from;
    ProgramFilter allowed_programs = ProgramFilter::any();
    // Empty: no users file, every logon is refused.
    std::string users_file;
    // Who may register and call which program IDs. Empty access_file: no
    // such rules, only the address and program rules apply. The rules are
    // read from the file at start, with the users file.
    std::string access_file;
    std::optional<AccessRules> access_rules;
    std::uint32_t max_connections = kDefaultMaxConnections;
    // Connections in their handshake at once (at most max_connections count).
    std::uint32_t max_handshakes = kDefaultMaxHandshakes;
    // Upper bound of a frame's payload; at most the protocol's own maximum.
    std::uint32_t max_frame_size = kDefaultMaxFrameSize;
    // Time from connect to a finished handshake (preamble and first frame,
    // and for a logon the password check).
    std::uint32_t logon_timeout_ms = kDefaultLogonTimeoutMs;
    // Time from connect to the peer's whole preamble (within the logon time).
    std::uint32_t preamble_timeout_ms = kDefaultPreambleTimeoutMs;
    std::uint32_t idle_check_interval_ms = kDefaultIdleCheckIntervalMs;
    std::uint32_t idle_timeout_ms = kDefaultIdleTimeoutMs;
    std::uint32_t busy_wait_ms = kDefaultBusyWaitMs;
    // Callers that may wait for a server of one program at once; unset: a
    // quarter of max_connections (waiting_per_program_limit).
    std::optional<std::uint32_t> max_waiting_per_program;
    std::uint32_t reregister_grace_ms = kDefaultReregisterGraceMs;
    std::uint32_t max_queued_logons = kDefaultMaxQueuedLogons;
    std::uint32_t logon_failures_before_delay = kDefaultLogonFailuresBeforeDelay;
    std::uint32_t logon_delay_first_ms = kDefaultLogonDelayFirstMs;
    std::uint32_t logon_delay_max_ms = kDefaultLogonDelayMaxMs;
    std::uint32_t max_logon_failure_entries = kDefaultMaxLogonFailureEntries;
    std::uint32_t frame_timeout_ms = kDefaultFrameTimeoutMs;
    std::uint32_t session_idle_timeout_ms = kDefaultSessionIdleTimeoutMs;
    // Bytes of table lines a built-in function holds for one call.
    std::uint32_t max_builtin_table_bytes = kDefaultMaxBuiltinTableBytes;
    // Bytes of table lines the built-in functions hold for all calls at once.
    std::uint32_t max_builtin_total_bytes = kDefaultMaxBuiltinTotalBytes;
    // The gateway's certificate (chain) and its private key, PEM; both or
    // neither. Without them TLS is off.
    std::string tls_cert_file;
    std::string tls_key_file;
    // Off without a certificate, required with one, unless set.
    TlsMode tls = TlsMode::off;
    // When set, client certificates are asked for and verified against
    // these CAs; their names count as cert:NAME in the access rules.
    std::string tls_client_ca_file;
    // Whether LOGON and CREDENTIALS are taken over plain TCP from peers
    // other than loopback addresses, where anyone on the way reads them.
    bool allow_plain_passwords = false;
    // On SIGTERM or SIGINT, the time running calls have to finish; 0 cuts
    // every connection at once.
    std::uint32_t shutdown_grace_ms = kDefaultShutdownGraceMs;
    // Where the monitoring port listens (HTTP: /healthz, /metrics, /status);
    // unset: no monitoring port.
    std::optional<Endpoint> monitor_listen;
    // Names the monitoring port answers for besides addresses and
    // localhost: what a request's Host may name (lower case, without a
    // final dot).
    std::vector<std::string> monitor_hosts;
    // The least severe log lines written.
    LogLevel log_level = LogLevel::info;
};

// A host name as monitor_hosts and the monitoring port's Host check take
// it: DNS labels of letters, digits and '-', in lower case, without a final
// dot; nullopt for anything else.
std::optional<std::string> parse_host_name(std::string_view text);
// The callers that may wait for one program at once: max_waiting_per_program,
// or a quarter of max_connections (at least one) when it is not set.
std::uint32_t waiting_per_program_limit(const GatewayConfig &config);
// How the gateway takes TLS, for its first log line and the status page:
// "tls off", "tls allowed", "tls required", with " with client
// certificates" when tls_client_ca_file is set.
std::string tls_mode_text(const GatewayConfig &config);
// Every key the configuration file may hold, as the reader knows them
// (nymgw(8) documents each).
std::vector<std::string_view> config_keys();

// Either the settings or an error "FILE:LINE: reason".
using ConfigResult = std::variant<GatewayConfig, std::string>;

// Applies the ini text to the defaults. file_name is used in errors and to
// resolve a relative file name (users_file, access_file, the TLS files)
// against the file's folder. Every faulty line is reported; the settings
// of the others are applied.
Checked<GatewayConfig> check_config(std::string_view text, std::string_view file_name);
// Reads and checks the file (at most kMaxConfigFileBytes).
Checked<GatewayConfig> check_config_file(const std::string &path);

// As the two above, stopping at the first fault.
ConfigResult parse_config(std::string_view text, std::string_view file_name);
ConfigResult load_config(const std::string &path);

}  // namespace nym::gw
