// PROXY protocol headers as a balancer writes them, for tests that stand
// for one with a raw client.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace nym::gw::test {

inline constexpr std::uint16_t kClientPort = 40000;

inline void put16(std::string &bytes, std::uint16_t value) {
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xff);
}

// A version 2 header naming source (IPv4 or IPv6) as the client; the
// length written may be given, to lie; extra bytes (TLVs) follow the
// addresses.
inline std::string v2_header(const std::string &source, std::uint16_t port = kClientPort, int length = -1,
                             const std::string &extra = {}) {
    std::string bytes("\r\n\r\n\0\r\nQUIT\n", 12);
    const bool v6 = source.find(':') != std::string::npos;
    std::string addresses;
    std::uint8_t address[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, source.c_str(), address);
    addresses.append(reinterpret_cast<const char *>(address), v6 ? 16 : 4);
    std::uint8_t destination[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", destination);
    addresses.append(reinterpret_cast<const char *>(destination), v6 ? 16 : 4);
    put16(addresses, port);
    put16(addresses, 48300);
    addresses += extra;
    bytes += '\x21';
    bytes += v6 ? '\x21' : '\x11';
    put16(bytes,
          static_cast<std::uint16_t>(length < 0 ? addresses.size() : static_cast<std::size_t>(length)));
    return bytes + addresses;
}

// The balancer's own connection (a health check): no client named.
inline std::string v2_local() {
    std::string bytes("\r\n\r\n\0\r\nQUIT\n", 12);
    bytes += '\x20';
    bytes += '\x00';
    put16(bytes, 0);
    return bytes;
}

inline std::string v1_header(const std::string &source, std::uint16_t port = kClientPort) {
    const bool v6 = source.find(':') != std::string::npos;
    return std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + source + (v6 ? " ::1 " : " 127.0.0.1 ") +
           std::to_string(port) + " 48300\r\n";
}

}  // namespace nym::gw::test
