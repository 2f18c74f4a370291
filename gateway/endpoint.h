// The address the gateway listens on: "ADDRESS:PORT", with an IPv6
// address in brackets ("[::1]:48300"). Port 0 asks for any free port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address_rule.h"

namespace nym::gw {

// The port of system number 00; system NN listens on kBasePort + NN.
inline constexpr std::uint16_t kBasePort = 48300;

struct Endpoint {
    IpAddress address;
    std::uint16_t port = 0;
};

std::optional<Endpoint> parse_endpoint(std::string_view text);
std::string to_string(const Endpoint &where);

}  // namespace nym::gw
