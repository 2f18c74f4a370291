/*
 * Reads and writes the ADDRESS:PORT form, with brackets around an IPv6 address both ways.
 */
#include "endpoint.h"

#include "text_parse.h"

namespace nym::gw {

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    // The last colon is the one before the port: "[::1]:48300" gives the host "[::1]". Without
    // brackets, "::1:48300" is refused below, where v6 must agree with bracketed.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const auto address = parse_ip_address(host);
    const auto port = parse_number(text.substr(colon + 1), 0, 65535);
    // A zone would be lost on the way to the socket: a listen address names none.
    if (!address || !port || address->v6 != bracketed || !address->zone.empty()) return std::nullopt;
    return Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

std::string to_string(const Endpoint &where) {
    const std::string host = to_string(where.address);
    return (where.address.v6 ? "[" + host + "]" : host) + ":" + std::to_string(where.port);
}

}  // namespace nym::gw
