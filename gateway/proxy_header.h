// The PROXY protocol header that a TCP balancer (HAProxy's send-proxy or
// send-proxy-v2) writes before the client's first byte, naming the client's
// address: version 1 (one text line) and version 2 (binary). Only bytes in
// and a verdict out, so that the parser is tested and fuzzed on its own;
// the link (frame_link.h) reads the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "address_rule.h"

namespace nym::gw {

// Version 2: a 16-byte start (signature, version and command, family and
// protocol, length of the rest), then the addresses and optional TLVs. The
// TLVs are skipped; more bytes than a few hundred are refused, so that a
// balancer's ordinary TLVs fit and a lying length cannot hold a link.
inline constexpr std::size_t kProxyV2FixedBytes = 16;
inline constexpr std::size_t kMaxProxyV2Rest = 512;
// Version 1: one line, "PROXY ... \r\n", of at most 107 bytes.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
// The most bytes any header may take.
inline constexpr std::size_t kMaxProxyHeaderBytes = kProxyV2FixedBytes + kMaxProxyV2Rest;

struct ProxyHeader {
    enum class State { need_more, complete, bad } state = State::need_more;
    // 1 or 2 once the first bytes have told; 0 before.
    int version = 0;
    // complete: the bytes of the header (those after it are the client's).
    std::size_t size = 0;
    // complete: the client's address and port. Unset for a LOCAL header
    // (the balancer's own connection, a health check), a version 1 UNKNOWN
    // and an address family other than IPv4 and IPv6: the connection then
    // keeps the balancer's address.
    std::optional<IpAddress> source;
    std::uint16_t source_port = 0;
    // bad: why, for the log.
    std::string reason;
};

// Reads a header from the start of bytes (which may hold more after it).
// need_more: every byte given can still begin a header; bad: they cannot,
// which is known as soon as the first byte that breaks the rules is there.
ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes);

// Whether the bytes (at least one) begin as a header of either version
// does, as far as they go: a PROXY header from a peer that may not send one.
bool looks_like_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace nym::gw
