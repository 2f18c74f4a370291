#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "fuzz_targets.h"
#include "proxy_header.h"

namespace {

using nym::fuzz::check;
using namespace nym::gw;
using State = ProxyHeader::State;

// The parser never looks past this many bytes: a longer input is judged
// by its start.
constexpr std::size_t kLongestInput = kMaxProxyHeaderBytes + 16;

bool same(const ProxyHeader &a, const ProxyHeader &b) {
    return a.state == b.state && a.version == b.version && a.size == b.size &&
           a.source.has_value() == b.source.has_value() &&
           (!a.source || (a.source->v6 == b.source->v6 && a.source->bytes == b.source->bytes)) &&
           a.source_port == b.source_port && a.reason == b.reason;
}

}  // namespace

int nym_fuzz_gateway_proxy_header(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size < kLongestInput ? size : kLongestInput);
    const ProxyHeader header = parse_proxy_header(bytes);
    switch (header.state) {
        case State::need_more:
            // It asks for more only while a header could still be whole
            // within the bound, so a link never waits for more than that.
            check(bytes.size() < kMaxProxyHeaderBytes, "more is asked for only below the bound");
            check(header.version != 1 || bytes.size() < kMaxProxyV1Bytes, "a v1 line is at most 107 bytes");
            check(header.reason.empty(), "a header still coming has no fault");
            // A fault, once there, stays whatever comes after it: so no
            // shorter part of bytes that may still be a header has one.
            for (std::size_t part = 0; part < bytes.size(); ++part)
                check(parse_proxy_header(bytes.first(part)).state == State::need_more,
                      "a fault stays a fault");
            break;
        case State::complete: {
            check(header.version == 1 || header.version == 2, "a whole header has a version");
            check(header.size > 0 && header.size <= bytes.size(), "a header lies within the bytes");
            check(header.size <= (header.version == 1 ? kMaxProxyV1Bytes : kMaxProxyHeaderBytes),
                  "a header is within its bound");
            check(looks_like_proxy_header(bytes), "a whole header looks like one");
            // The bytes after it are not the header's: it is the same alone,
            // and every shorter part of it only asks for more.
            const auto alone = parse_proxy_header(bytes.first(header.size));
            check(same(alone, header), "a header reads the same without what follows it");
            for (std::size_t part = 0; part < header.size; ++part)
                check(parse_proxy_header(bytes.first(part)).state == State::need_more,
                      "every part of a whole header asks for more");
            break;
        }
        case State::bad: {
            check(!header.reason.empty() && header.reason.size() < 200, "a fault is one short line");
            for (const unsigned char c : header.reason)
                check(c >= 0x20 && c < 0x7f, "a fault is visible ASCII");
            break;
        }
    }
    return 0;
}
