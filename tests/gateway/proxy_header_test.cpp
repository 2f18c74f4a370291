// The PROXY protocol header parser on its own: whole headers of both
// versions, IPv4 and IPv6, LOCAL and UNKNOWN, fed in every split (every
// prefix asks for more, never more than the header is taken), and every
// kind of damage refused at the byte that shows it.
#include "proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nym::gw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = ProxyHeader::State;

// These twelve bytes start every version 2 header built here. The four bytes that v2() adds behind
// them land at index 12 to 15, which are the offsets the damage cases further down aim at.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The length comes from the view, so a literal holding NUL bytes needs a string_view with an
// explicit size. Passed as a bare literal, the text would end at its first NUL.
Bytes text(std::string_view line) {
    return Bytes(line.begin(), line.end());
}

// A version 2 header: version/command byte, family/transport byte, and
// the rest (addresses, TLVs) with its length in front; length overrides
// the length written.
Bytes v2(std::uint8_t version_command, std::uint8_t family, const Bytes &rest, int length = -1) {
    Bytes header = kSignature;
    header.push_back(version_command);
    header.push_back(family);
    // A negative length means the true size of rest. Any other value is written as it stands,
    // which lets a case announce more bytes than it carries. The two bytes go out high byte first:
    // 513 becomes 0x02 0x01.
    const auto size = static_cast<std::uint16_t>(length < 0 ? rest.size() : static_cast<std::size_t>(length));
    header.push_back(static_cast<std::uint8_t>(size >> 8));
    header.push_back(static_cast<std::uint8_t>(size & 0xff));
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
}

// The left operand is taken by value and grown, so shared constants such as kInetAddresses stay
// unchanged when a case appends to them.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 127.0.0.5:40000 to 127.0.0.1:48300.
const Bytes kInetAddresses = {127, 0, 0, 5, 127, 0, 0, 1, 0x9c, 0x40, 0xbc, 0xac};
// 2001:db8::7 port 443 to ::1 port 48300.
Bytes inet6_addresses(bool mapped = false) {
    // The layout is 16 bytes of source address, 16 of destination, then two ports of 2 bytes each:
    // 36 in all. Only the bytes that are not zero are set below.
    Bytes bytes(36, 0);
    if (mapped) {
        // A mapped IPv4 address is ten zero bytes, two of 0xff, then the four IPv4 bytes, here
        // 192.0.2.9. The parser is expected to report it in its IPv4 form.
        bytes[10] = bytes[11] = 0xff;
        bytes[12] = 192, bytes[13] = 0, bytes[14] = 2, bytes[15] = 9;
    } else {
        bytes[0] = 0x20, bytes[1] = 0x01, bytes[2] = 0x0d, bytes[3] = 0xb8, bytes[15] = 7;
    }
    bytes[31] = 1;
    // Ports are high byte first: 0x01bb is 443 and 0xbcac is 48300.
    bytes[32] = 0x01, bytes[33] = 0xbb, bytes[34] = 0xbc, bytes[35] = 0xac;
    return bytes;
}

// Shows the parser only the first size bytes, as if the others had not arrived yet. Nothing is
// copied or checked, so size must not exceed bytes.size().
ProxyHeader parse(const Bytes &bytes, std::size_t size) {
    return parse_proxy_header(std::span<const std::uint8_t>(bytes.data(), size));
}

// The port is printed only together with an address, so a header that names no source gives the
// same text whatever its port field holds.
std::string source_of(const ProxyHeader &header) {
    return header.source ? to_string(*header.source) + " " + std::to_string(header.source_port) : "(none)";
}

TEST(ProxyHeader, WholeHeadersInEverySplit) {
    struct Case {
        const char *name;
        Bytes bytes;
        int version;
        const char *source;  // "ADDRESS PORT", or "(none)": the connection's address stays
    };
    // Each entry is a type byte, a two-byte length and the value: 04, 00 03, three zeros, then 01,
    // 00 02, "h2". These 11 bytes raise the announced length from 12 to 23, which the parser must
    // count in the header's size.
    const Bytes tlvs = {0x04, 0x00, 0x03, 0, 0, 0, 0x01, 0x00, 0x02, 'h', '2'};  // NOOP, ALPN
    // The longest rows sit exactly on the limits. For version 1, "PROXY UNKNOWN " is 14 bytes, and
    // with 91 letters and CR LF that makes 107. For version 2, the padding brings the part after
    // the 16 fixed bytes up to kMaxProxyV2Rest.
    const Case cases[] = {
        {"v1 TCP4", text("PROXY TCP4 127.0.0.5 127.0.0.1 40000 48300\r\n"), 1, "127.0.0.5 40000"},
        {"v1 TCP6", text("PROXY TCP6 2001:db8::7 ::1 443 48300\r\n"), 1, "2001:db8::7 443"},
        {"v1 TCP6 with a mapped IPv4 address", text("PROXY TCP6 ::ffff:192.0.2.9 ::1 0 65535\r\n"), 1,
         "192.0.2.9 0"},
        {"v1 UNKNOWN", text("PROXY UNKNOWN\r\n"), 1, "(none)"},
        {"v1 UNKNOWN with the rest ignored", text("PROXY UNKNOWN ffff:f...f:ffff 1 2 3\r\n"), 1, "(none)"},
        {"v1 of the longest length",
         text("PROXY UNKNOWN " + std::string(kMaxProxyV1Bytes - 16, 'a') + "\r\n"), 1, "(none)"},
        {"v2 PROXY IPv4", v2(0x21, 0x11, kInetAddresses), 2, "127.0.0.5 40000"},
        {"v2 PROXY IPv6", v2(0x21, 0x21, inet6_addresses()), 2, "2001:db8::7 443"},
        {"v2 PROXY IPv6 of a mapped IPv4 address", v2(0x21, 0x21, inet6_addresses(true)), 2, "192.0.2.9 443"},
        {"v2 PROXY IPv4 with TLVs skipped", v2(0x21, 0x11, kInetAddresses + tlvs), 2, "127.0.0.5 40000"},
        {"v2 PROXY IPv4 over datagrams", v2(0x21, 0x12, kInetAddresses), 2, "127.0.0.5 40000"},
        {"v2 PROXY of the longest length", v2(0x21, 0x11, kInetAddresses + Bytes(kMaxProxyV2Rest - 12, 0)), 2,
         "127.0.0.5 40000"},
        {"v2 LOCAL without addresses", v2(0x20, 0x00, {}), 2, "(none)"},
        {"v2 LOCAL with addresses, ignored", v2(0x20, 0x11, kInetAddresses), 2, "(none)"},
        {"v2 PROXY of an unspecified family", v2(0x21, 0x00, {}), 2, "(none)"},
        {"v2 PROXY of a Unix socket", v2(0x21, 0x31, Bytes(216, 'u')), 2, "(none)"},
    };
    // What follows a header is the client's: our preamble, or TLS.
    const Bytes after[] = {
        {}, text(std::string_view("NYM\x1a\x00\x01\x00\x00", 8)), {0x16, 0x03, 0x01, 0x02, 0x00}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stops one byte short of the whole header, since the full length is checked separately
        // below. A parser that finished early, or called a valid prefix bad, fails here.
        for (std::size_t size = 0; size < c.bytes.size(); ++size) {
            const auto part = parse(c.bytes, size);
            ASSERT_EQ(part.state, State::need_more) << "after " << size << " bytes: " << part.reason;
            // The first byte already tells the versions apart, 'P' for 1 and 0x0D for 2. Only with
            // no bytes at all is the version still 0.
            EXPECT_EQ(part.version, size == 0 ? 0 : c.version) << "after " << size << " bytes";
        }
        for (const auto &rest : after) {
            const auto whole = parse(c.bytes + rest, c.bytes.size() + rest.size());
            ASSERT_EQ(whole.state, State::complete) << whole.reason;
            EXPECT_EQ(whole.version, c.version);
            // The size must cover the header alone even when more bytes came in the same read,
            // because it marks where the client's own data begins.
            EXPECT_EQ(whole.size, c.bytes.size());
            EXPECT_EQ(source_of(whole), c.source);
        }
        EXPECT_TRUE(looks_like_proxy_header(std::span<const std::uint8_t>(c.bytes.data(), 1)));
    }
}

// Each row is fed in growing prefixes: up to bad_at the parser must still ask for more, and from
// that byte on it must answer bad. Version 1 field errors show only at the closing LF, since the
// line is judged once it is whole, while forbidden bytes and a wrong signature show at once.
TEST(ProxyHeader, DamageIsRefusedAtTheByteThatShowsIt) {
    struct Case {
        const char *name;
        Bytes bytes;
        // A zero-based index, which must lie inside bytes. Otherwise the loop ends before the
        // header turns bad and the row checks nothing of the refusal.
        std::size_t bad_at;  // the byte whose arrival makes the header bad
        const char *reason;
    };
    // Works on its own copy, so one good header serves many rows, each with a single byte changed.
    auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    const Bytes good_v2 = v2(0x21, 0x11, kInetAddresses);
    const std::string good_v1 = "PROXY TCP4 127.0.0.5 127.0.0.1 40000 48300\r\n";
    // The index of the closing LF, with the CR one before it. The header is 44 bytes long, so
    // these are 43 and 42.
    const std::size_t v1_end = good_v1.size() - 1;
    // In version 2, byte 12 holds version and command in its high and low halves, and byte 13
    // family and transport: 0x41 is family 4, 0x13 transport 3. The length is complete at byte 15,
    // so a bad one is refused there, before any address is read. An announced 513 bytes plus the
    // 16 fixed ones gives the 529 of the message.
    const Case cases[] = {
        // Not a header at all: the first byte tells.
        {"our preamble", text(std::string_view("NYM\x1a\x00\x01\x00\x00", 8)), 0,
         "not a PROXY protocol header"},
        {"a TLS ClientHello", {0x16, 0x03, 0x01, 0x00, 0x10}, 0, "not a PROXY protocol header"},
        {"HTTP", text("GET / HTTP/1.0\r\n\r\n"), 0, "not a PROXY protocol header"},
        {"a v2 signature broken halfway", with(good_v2, 7, 0x50), 7, "not a PROXY protocol header"},
        {"v1 misspelt", text("PROXZ TCP4"), 4, "not a PROXY protocol header"},
        // Version 2.
        {"v2 of version 1", with(good_v2, 12, 0x11), 12, "signature with version 1"},
        {"v2 of version 3", with(good_v2, 12, 0x31), 12, "signature with version 3"},
        {"v2 unknown command", with(good_v2, 12, 0x22), 12, "unknown command 2"},
        {"v2 unknown family", with(good_v2, 13, 0x41), 13, "unknown address family 4"},
        {"v2 unknown transport", with(good_v2, 13, 0x13), 13, "unknown transport 3"},
        {"v2 one byte too long", v2(0x21, 0x11, kInetAddresses, kMaxProxyV2Rest + 1), 15,
         "PROXY protocol header of 529 bytes (at most 528 are taken)"},
        {"v2 announcing 64 KiB", v2(0x21, 0x11, kInetAddresses, 0xffff), 15, "of 65551 bytes"},
        {"v2 IPv4 too short for its addresses", v2(0x21, 0x11, Bytes(11, 0)), 15,
         "too short for its addresses (11 bytes; 12 needed)"},
        {"v2 IPv6 with IPv4's length", v2(0x21, 0x21, kInetAddresses), 15,
         "too short for its addresses (12 bytes; 36 needed)"},
        {"v2 Unix too short", v2(0x21, 0x31, Bytes(100, 0)), 15, "(100 bytes; 216 needed)"},
        // Version 1.
        {"v1 unknown protocol", text("PROXY TCP5 127.0.0.5 127.0.0.1 1 2\r\n"), 35, "not of the form"},
        {"v1 too few fields", text("PROXY TCP4 127.0.0.5 127.0.0.1 40000\r\n"), 37, "not of the form"},
        {"v1 too many fields", text("PROXY TCP4 127.0.0.5 127.0.0.1 1 2 3\r\n"), 37, "not of the form"},
        {"v1 double space", text("PROXY TCP4  127.0.0.5 127.0.0.1 1 2\r\n"), 36, "not of the form"},
        {"v1 nothing after PROXY", text("PROXY \r\n"), 7, "not of the form"},
        {"v1 TCP4 with IPv6", text("PROXY TCP4 ::1 ::1 1 2\r\n"), 23, "address that is not IPv4"},
        {"v1 TCP6 with IPv4", text("PROXY TCP6 127.0.0.5 127.0.0.1 1 2\r\n"), 35, "address that is not IPv6"},
        {"v1 a name for an address", text("PROXY TCP4 localhost 127.0.0.1 1 2\r\n"), 35,
         "address that is not IPv4"},
        {"v1 bad destination", text("PROXY TCP4 127.0.0.5 127.0.0.256 1 2\r\n"), 37,
         "address that is not IPv4"},
        {"v1 port past 65535", text("PROXY TCP4 127.0.0.5 127.0.0.1 65536 2\r\n"), 39, "a port that is not"},
        {"v1 port of six digits", text("PROXY TCP4 127.0.0.5 127.0.0.1 000001 2\r\n"), 40,
         "a port that is not"},
        {"v1 signed port", text("PROXY TCP4 127.0.0.5 127.0.0.1 1 -2\r\n"), 36, "a port that is not"},
        {"v1 control byte", with(text(good_v1), 20, '\t'), 20, "not visible ASCII"},
        {"v1 NUL", with(text(good_v1), 8, 0), 8, "not visible ASCII"},
        {"v1 byte past ASCII", with(text(good_v1), 30, 0xc3), 30, "not visible ASCII"},
        {"v1 LF without CR", with(text(good_v1), v1_end - 1, ' '), v1_end, "not visible ASCII"},
        {"v1 CR without LF", with(text(good_v1), v1_end, 'x'), v1_end, "a CR not followed by LF"},
        {"v1 no end within 107 bytes", text("PROXY UNKNOWN " + std::string(200, 'a')), kMaxProxyV1Bytes - 1,
         "without its end within 107 bytes"},
        {"v1 CR LF one byte too late",
         text("PROXY UNKNOWN " + std::string(kMaxProxyV1Bytes - 15, 'a') + "\r\n"), kMaxProxyV1Bytes - 1,
         "without its end within 107 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t size = 0; size <= c.bytes.size(); ++size) {
            const auto part = parse(c.bytes, size);
            // A prefix of size bytes ends at index size - 1, so the byte at bad_at first appears
            // when size is bad_at + 1.
            if (size <= c.bad_at) {
                ASSERT_EQ(part.state, State::need_more) << "after " << size << " bytes: " << part.reason;
                continue;
            }
            // This holds for every longer prefix too: more bytes must never turn a refused header
            // back into a pending or complete one.
            ASSERT_EQ(part.state, State::bad) << "after " << size << " bytes";
            EXPECT_NE(part.reason.find(c.reason), std::string::npos) << part.reason;
        }
    }
}

// This check compares only the opening bytes and does not validate the header, so a cut-off line
// still passes. A mismatch within the signature fails even if the bytes before it were right.
TEST(ProxyHeader, OnlyTheStartOfAHeaderLooksLikeOne) {
    const auto looks = [](const Bytes &bytes) {
        return looks_like_proxy_header(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    };
    EXPECT_TRUE(looks(text("P")));
    EXPECT_TRUE(looks(text("PROXY TCP4 1.2.3.4")));
    EXPECT_TRUE(looks({0x0D}));
    EXPECT_TRUE(looks(kSignature));
    // No bytes give false here, although the parser answers need_more for the same input. A caller
    // has to wait for one byte before asking.
    EXPECT_FALSE(looks({}));
    EXPECT_FALSE(looks(text("NYM\x1a")));
    EXPECT_FALSE(looks({0x16, 0x03, 0x01}));
    EXPECT_FALSE(looks(text("PROXZ")));
    EXPECT_FALSE(looks({0x0D, 0x0A, 0x0D, 0x0B}));
}

}  // namespace
}  // namespace nym::gw
