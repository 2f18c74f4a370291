/*
 * Parses the input as a configuration and takes one of two paths. An error text must pass the
 * shared check of error messages; a configuration must keep its settings within bounds, print its
 * listen endpoint back to itself and run its filters on fixed program IDs and addresses. A failed
 * check aborts, so a return of 0 means that the checks on the path taken all held.
 */
#include <array>
#include <string_view>
#include <variant>

#include "config.h"
#include "fuzz_targets.h"
#include "gateway_error_check.h"

namespace {

using nym::fuzz::check;
using namespace nym::gw;

// Goes both to the parser and to check_file_error, which expects each error to start with it; the
// two must get the same name.
constexpr std::string_view kFileName = "fuzz/nymgw.ini";

bool same_endpoint(const Endpoint &a, const Endpoint &b) {
    return a.port == b.port && a.address.v6 == b.address.v6 && a.address.bytes == b.address.bytes;
}

void check_limits(const GatewayConfig &config) {
    check(config.max_connections >= 1 && config.max_connections <= kMaxMaxConnections,
          "max_connections within its bounds");
    check(config.max_frame_size >= kMinMaxFrameSize && config.max_frame_size <= kDefaultMaxFrameSize,
          "max_frame_size within its bounds");
    // Zero passes this loop. The next two checks rule it out for the logon timeout, the idle check
    // interval and, by comparison with that interval, the idle timeout, so only busy_wait_ms may
    // be zero.
    for (const std::uint32_t ms : {config.logon_timeout_ms, config.idle_check_interval_ms,
                                   config.idle_timeout_ms, config.busy_wait_ms})
        check(ms <= kMaxTimeMs, "times within their bound");
    check(config.idle_check_interval_ms >= 1 && config.logon_timeout_ms >= 1, "timeouts are not zero");
    check(config.idle_timeout_ms >= config.idle_check_interval_ms,
          "idle_timeout_ms not below idle_check_interval_ms");
    check(config.tls_cert_file.empty() == config.tls_key_file.empty(), "a certificate comes with its key");
    check(config.tls == TlsMode::off || !config.tls_cert_file.empty(), "TLS is on only with a certificate");
    check(config.tls_client_ca_file.empty() || !config.tls_cert_file.empty(),
          "client CAs come with a certificate");
}

// Runs the filters the settings built, so that the fuzzer reaches the
// matching of patterns and networks the file wrote.
void use_filters(const GatewayConfig &config) {
    static constexpr std::array<std::string_view, 4> kIds = {
        "host.nymfiler", "a", "x*?", "abababababababababababababababababababababababababababababababab"};
    // The answers are dropped here and below, since they depend on the file; what counts is that
    // matching ends without a fault.
    for (const std::string_view id : kIds) (void)config.allowed_programs.allows(id);
    for (const std::string_view text : {"127.0.0.1", "::1", "10.1.2.3", "fe80::1"}) {
        const auto address = parse_ip_address(text);
        check(address.has_value(), "a fixed address parses");
        (void)config.allowed_servers.allows(*address);
        (void)config.allowed_callers.allows(*address);
    }
}

}  // namespace

int nym_fuzz_gateway_config(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const ConfigResult result = parse_config(text, kFileName);
    if (const auto *error = std::get_if<std::string>(&result)) {
        nym::fuzz::check_file_error(*error, kFileName);
        return 0;
    }
    const auto &config = std::get<GatewayConfig>(result);
    check_limits(config);
    const auto listen = parse_endpoint(to_string(config.listen));
    check(listen && same_endpoint(*listen, config.listen), "the listen endpoint prints back to itself");
    use_filters(config);
    return 0;
}
