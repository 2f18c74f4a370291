#include "address_rule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "text_parse.h"

namespace nym::gw {
namespace {

constexpr unsigned kIpv4Bits = 32;
constexpr unsigned kIpv6Bits = 128;
// Longest numeric IPv6 text inet_pton accepts, with room for a terminator.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

bool is_v4_mapped(const std::array<std::uint8_t, 16> &bytes) {
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

// What the system accepts as an interface name (and so what it may print
// after the '%'), or an interface number: visible ASCII without '/' and
// ':', and without '%', which would make the text ambiguous.
bool is_zone(std::string_view zone) {
    if (zone.empty() || zone.size() > kMaxZoneLength) return false;
    for (const char c : zone)
        if (c <= ' ' || c >= 0x7f || c == '/' || c == ':' || c == '%') return false;
    return true;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    std::string_view zone;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (!is_zone(zone)) return std::nullopt;
    }
    // inet_pton reads a C string: a NUL inside the text would hide the rest.
    if (text.empty() || text.size() >= kMaxAddressText || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char buffer[kMaxAddressText] = {};
    std::memcpy(buffer, text.data(), text.size());
    IpAddress address;
    address.known = true;
    // Only an IPv6 address has a zone; an IPv4-mapped one never comes with
    // one from the system.
    if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
        if (!zone.empty()) return std::nullopt;
        return address;
    }
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    if (is_v4_mapped(address.bytes) && !zone.empty()) return std::nullopt;
    IpAddress parsed = ip_address_from_bytes(true, address.bytes);
    if (parsed.v6) parsed.zone = zone;
    return parsed;
}

IpAddress ip_address_from_bytes(bool v6, std::span<const std::uint8_t> bytes) {
    IpAddress address;
    address.known = true;
    std::memcpy(address.bytes.data(), bytes.data(), std::min<std::size_t>(bytes.size(), v6 ? 16 : 4));
    if (!v6) return address;
    // An IPv4 address written in IPv6 form is the IPv4 address.
    if (is_v4_mapped(address.bytes)) {
        std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
        std::memset(address.bytes.data() + 4, 0, 12);
        return address;
    }
    address.v6 = true;
    return address;
}

std::string to_string(const IpAddress &address) {
    if (!address.known) return "(unknown address)";
    char buffer[kMaxAddressText] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    std::string text = buffer;
    if (!address.zone.empty()) text += "%" + address.zone;
    return text;
}

bool AddressRule::matches(const IpAddress &address) const {
    if (!address.known || address.v6 != network.v6) return false;
    unsigned bits = prefix_bits;
    for (std::size_t i = 0; bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
        if ((address.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

std::optional<AddressRule> parse_address_rule(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = parse_ip_address(text.substr(0, slash));
    if (!address || !address->zone.empty()) return std::nullopt;
    const unsigned width = address->v6 ? kIpv6Bits : kIpv4Bits;
    AddressRule rule{*address, width};
    if (slash != std::string_view::npos) {
        const auto bits = parse_number(text.substr(slash + 1), 0, width);
        if (!bits) return std::nullopt;
        rule.prefix_bits = static_cast<unsigned>(*bits);
    }
    return rule;
}

AddressFilter AddressFilter::loopback() {
    // Both results are dereferenced unchecked, so these texts must stay ones that parse.
    return AddressFilter({*parse_address_rule("127.0.0.0/8"), *parse_address_rule("::1")});
}

bool AddressFilter::allows(const IpAddress &address) const {
    for (const auto &rule : rules_)
        if (rule.matches(address)) return true;
    return false;
}

}  // namespace nym::gw
