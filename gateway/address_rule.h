// Which peer addresses may connect: a list of exact addresses or CIDR
// networks, IPv4 or IPv6. Kept free of socket types so that the rules can
// be parsed and tested on their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nym::gw {

// The longest zone of a scoped IPv6 address: an interface name (IFNAMSIZ
// less its terminator) or an interface number.
inline constexpr std::size_t kMaxZoneLength = 15;

// A numeric IP address. IPv4 uses the first four bytes. One made without
// parse_ip_address is unknown: it matches no rule, so a peer whose address
// cannot be read is granted nothing.
struct IpAddress {
    bool known = false;
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    // The zone of a scoped IPv6 address: "eth0" of fe80::1%eth0, as the
    // system names a link-local peer. Kept for the logs; rules match the
    // bytes alone.
    std::string zone;
};

// Parses a numeric IPv4 or IPv6 address (no names, no brackets), an IPv6
// one with its zone ("%" and 1 to kMaxZoneLength bytes of an interface name
// or number). An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4
// address, so that a dual-stack listener matches IPv4 rules.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// The address as parse_ip_address reads it; "(unknown address)" for one
// that is unknown.
std::string to_string(const IpAddress &address);
// An address from its bytes in network order (4, or 16 when v6), mapped
// IPv4 addresses taken as IPv4 as parse_ip_address takes them.
IpAddress ip_address_from_bytes(bool v6, std::span<const std::uint8_t> bytes);

// One allowed address or network: ADDRESS or ADDRESS/PREFIX. A rule names
// no zone: fe80::/10 matches link-local peers on every interface.
struct AddressRule {
    IpAddress network;
    unsigned prefix_bits = 0;

    // False for an unknown address.
    bool matches(const IpAddress &address) const;
};

std::optional<AddressRule> parse_address_rule(std::string_view text);

// A list of rules; a peer is allowed when any rule matches it.
class AddressFilter {
public:
    AddressFilter() = default;
    explicit AddressFilter(std::vector<AddressRule> rules) : rules_(std::move(rules)) {}

    // The loopback networks 127.0.0.0/8 and ::1.
    static AddressFilter loopback();

    bool allows(const IpAddress &address) const;
    bool empty() const { return rules_.empty(); }

private:
    std::vector<AddressRule> rules_;
};

}  // namespace nym::gw
