/*
 * Reads the PROXY protocol header that a balancer puts before a connection's own bytes, and takes
 * the client's address and port from it. Nothing is kept between calls: parse_proxy_header judges
 * the bytes from the very first one each time, and their start picks the version 1 or version 2
 * parser. A result is bad, complete with the header's size, or a header whose state was left as
 * constructed, which means that more bytes are needed. Faults are reported as soon as the bytes
 * show them, before the header is whole.
 */
#include "proxy_header.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "text_parse.h"

namespace nym::gw {
namespace {

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Start = "PROXY ";

// Version 2's commands and address families (the high half of byte 13;
// the low half names the transport, which the gateway does not use).
constexpr unsigned kCommandLocal = 0x0;
constexpr unsigned kCommandProxy = 0x1;
constexpr unsigned kFamilyInet = 0x1;
constexpr unsigned kFamilyInet6 = 0x2;
constexpr unsigned kFamilyUnix = 0x3;
constexpr unsigned kLastTransport = 0x2;  // unspecified, stream, datagram
// Bytes of the addresses and ports of each family, before any TLV.
constexpr std::size_t kInetAddressBytes = 12;
// Two addresses and two ports: 2 * 16 + 2 * 2 = 36, as 2 * 4 + 2 * 2 = 12 for the family above.
constexpr std::size_t kInet6AddressBytes = 36;
// Two socket paths of 108 bytes each, and no ports.
constexpr std::size_t kUnixAddressBytes = 216;
// A version 1 port: at most five digits, the value at most 65535.
constexpr std::size_t kMaxPortDigits = 5;

// Whether bytes and what agree as far as both go.
bool begins_as(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> what) {
    // Three bytes "PRO" agree with "PROXY ", so a start that is still arriving is not refused. No
    // bytes at all agree with anything, which is why callers test for empty first.
    const std::size_t common = std::min(bytes.size(), what.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(common), what.begin());
}

std::span<const std::uint8_t> v1_start() {
    return {reinterpret_cast<const std::uint8_t *>(kV1Start.data()), kV1Start.size()};
}

ProxyHeader bad(int version, std::string reason) {
    ProxyHeader header;
    header.state = ProxyHeader::State::bad;
    header.version = version;
    header.reason = std::move(reason);
    return header;
}

std::uint16_t big_endian16(const std::uint8_t *bytes) {
    // The bytes 0x1F 0x90 give 0x1F90, which is 8080.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

ProxyHeader parse_v2(std::span<const std::uint8_t> bytes) {
    ProxyHeader header;
    header.version = 2;
    // Each byte is judged once it is there, so that a stranger is refused
    // without waiting for the rest.
    if (bytes.size() > 12) {
        // The high half of byte 12 is the version and the low half the command: 0x21 is version 2,
        // command PROXY.
        if ((bytes[12] >> 4) != 2)
            return bad(2,
                       "PROXY protocol version 2 signature with version " + std::to_string(bytes[12] >> 4));
        if (const unsigned command = bytes[12] & 0x0f; command != kCommandLocal && command != kCommandProxy)
            return bad(2, "PROXY protocol header with an unknown command " + std::to_string(command));
    }
    if (bytes.size() > 13) {
        if (const unsigned family = bytes[13] >> 4; family > kFamilyUnix)
            return bad(2, "PROXY protocol header with an unknown address family " + std::to_string(family));
        if (const unsigned transport = bytes[13] & 0x0f; transport > kLastTransport)
            return bad(2, "PROXY protocol header with an unknown transport " + std::to_string(transport));
    }
    // Past this point the fixed part is whole, so the length in bytes 14 and 15 can be read.
    if (bytes.size() < kProxyV2FixedBytes) return header;
    const unsigned command = bytes[12] & 0x0f;
    const unsigned family = bytes[13] >> 4;
    const std::size_t rest = big_endian16(bytes.data() + 14);
    // Judged from the announced length alone, so that nobody waits for, or buffers, a header that
    // would be refused anyway.
    if (rest > kMaxProxyV2Rest)
        return bad(2, "PROXY protocol header of " + std::to_string(kProxyV2FixedBytes + rest) +
                          " bytes (at most " + std::to_string(kMaxProxyHeaderBytes) + " are taken)");
    // A LOCAL header's addresses mean nothing and are not looked at.
    const std::size_t address_bytes = command == kCommandLocal ? 0
                                      : family == kFamilyInet  ? kInetAddressBytes
                                      : family == kFamilyInet6 ? kInet6AddressBytes
                                      : family == kFamilyUnix  ? kUnixAddressBytes
                                                               : 0;
    // The length may exceed the addresses, as TLVs can follow them, but must not fall short: the
    // reads below rely on it.
    if (rest < address_bytes)
        return bad(2, "PROXY protocol header too short for its addresses (" + std::to_string(rest) +
                          " bytes; " + std::to_string(address_bytes) + " needed)");
    if (bytes.size() < kProxyV2FixedBytes + rest) return header;
    header.state = ProxyHeader::State::complete;
    // Counts any TLVs too, though they are not read, so that the connection's own bytes begin
    // right after size.
    header.size = kProxyV2FixedBytes + rest;
    if (command == kCommandLocal) return header;
    const std::uint8_t *at = bytes.data() + kProxyV2FixedBytes;
    if (family == kFamilyInet) {
        header.source = ip_address_from_bytes(false, std::span<const std::uint8_t>(at, 4));
        // The source address, the destination address, then the source port: 4 + 4 = 8 here, 16 +
        // 16 = 32 for IPv6.
        header.source_port = big_endian16(at + 8);
    } else if (family == kFamilyInet6) {
        header.source = ip_address_from_bytes(true, std::span<const std::uint8_t>(at, 16));
        header.source_port = big_endian16(at + 32);
    }
    // Unspecified and Unix sockets: the balancer's address stays.
    return header;
}

std::vector<std::string_view> split_at_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto space = line.find(' ');
        // Two spaces in a row give an empty field, so a line with doubled spaces does not pass as
        // a well-formed one.
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return fields;
        line.remove_prefix(space + 1);
    }
}

// A version 1 address of its family: TCP4 dotted, TCP6 with colons.
std::optional<IpAddress> v1_address(std::string_view text, bool v6) {
    // Ties the address to the keyword: an IPv6 address after TCP4, or a dotted one after TCP6, is
    // turned away here.
    if ((text.find(':') != std::string_view::npos) != v6) return std::nullopt;
    return parse_ip_address(text);
}

std::optional<std::uint16_t> v1_port(std::string_view text) {
    // The length is checked apart from the value: "000080" is refused for its six digits.
    if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
    const auto number = parse_number(text, 0, 65535);
    if (!number) return std::nullopt;
    return static_cast<std::uint16_t>(*number);
}

// The line without its CR LF.
ProxyHeader parse_v1_line(std::string_view line, std::size_t size) {
    ProxyHeader header;
    header.version = 1;
    header.size = size;
    header.state = ProxyHeader::State::complete;
    // There are at least two fields, because parse_v1 looks for the line's end only after "PROXY
    // ", whose space splits the line.
    const auto fields = split_at_spaces(line);
    // UNKNOWN: whatever follows is ignored, and the balancer's address stays.
    if (fields[1] == "UNKNOWN") return header;
    const bool v6 = fields[1] == "TCP6";
    if ((!v6 && fields[1] != "TCP4") || fields.size() != 6)
        return bad(1,
                   "PROXY protocol line not of the form PROXY TCP4|TCP6 SOURCE DESTINATION "
                   "SOURCE_PORT DESTINATION_PORT");
    const auto source = v1_address(fields[2], v6);
    // The destination and its port must be well formed, but are not kept.
    const auto destination = v1_address(fields[3], v6);
    if (!source || !destination)
        return bad(1,
                   std::string("PROXY protocol line with an address that is not ") + (v6 ? "IPv6" : "IPv4"));
    const auto source_port = v1_port(fields[4]);
    if (!source_port || !v1_port(fields[5]))
        return bad(1, "PROXY protocol line with a port that is not a number from 0 to 65535");
    header.source = *source;
    header.source_port = *source_port;
    return header;
}

ProxyHeader parse_v1(std::span<const std::uint8_t> bytes) {
    const std::size_t limit = std::min(bytes.size(), kMaxProxyV1Bytes);
    // Starts behind the prefix, which begins_as has compared. With fewer bytes than that the loop
    // does not run and more are awaited.
    for (std::size_t i = kV1Start.size(); i < limit; ++i) {
        const std::uint8_t c = bytes[i];
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] != '\n')
                return bad(1, "PROXY protocol line with a CR not followed by LF");
            // The LF must lie within the limit too. For "PROXY UNKNOWN" the CR is at index 13, and
            // the size with CR LF is 15.
            if (i + 1 < limit)
                return parse_v1_line(std::string_view(reinterpret_cast<const char *>(bytes.data()), i),
                                     i + 2);
            // The CR is the last byte looked at: either its LF has yet to arrive, or the limit is
            // reached and the check after the loop refuses the line.
            continue;
        }
        // A LF without a CR before it is refused here as well.
        if (c < 0x20 || c > 0x7e) return bad(1, "PROXY protocol line with a byte that is not visible ASCII");
    }
    if (bytes.size() >= kMaxProxyV1Bytes)
        return bad(
            1, "PROXY protocol line without its end within " + std::to_string(kMaxProxyV1Bytes) + " bytes");
    ProxyHeader header;
    header.version = 1;
    return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    // The two starts differ in their first byte, so a single byte settles the version.
    if (begins_as(bytes, kV2Signature)) return parse_v2(bytes);
    if (begins_as(bytes, v1_start())) return parse_v1(bytes);
    return bad(0, "not a PROXY protocol header");
}

bool looks_like_proxy_header(std::span<const std::uint8_t> bytes) {
    // One agreeing byte is enough, so true means only that nothing so far speaks against a header.
    return !bytes.empty() && (begins_as(bytes, kV2Signature) || begins_as(bytes, v1_start()));
}

}  // namespace nym::gw
