// Address rules, listen addresses and program ID patterns.
#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/ip/address.hpp>

#include "address_rule.h"
#include "endpoint.h"
#include "program_filter.h"
#include "text_parse.h"

namespace nym::gw {
namespace {

TEST(AddressRule, MatchesExactAddressesAndNetworks) {
    struct MatchCase {
        const char *rule;
        const char *address;
        bool matches;
    };
    const MatchCase cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.255.0.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.0/23", "10.1.3.255", true},
        {"10.1.2.0/23", "10.1.4.0", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"0.0.0.0/0", "::1", false},  // an IPv4 rule never matches IPv6
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},  // a dual-stack peer counts as IPv4
    };
    for (const auto &c : cases) {
        const auto rule = parse_address_rule(c.rule);
        const auto address = parse_ip_address(c.address);
        // Both results are dereferenced next, so a text that fails to parse has to end the test
        // here.
        ASSERT_TRUE(rule && address) << c.rule << " " << c.address;
        EXPECT_EQ(rule->matches(*address), c.matches) << c.rule << " vs " << c.address;
    }
}

TEST(AddressRule, RejectsWhatIsNotANumericAddress) {
    // 33 and 129 are one past the longest prefixes, 32 bits for IPv4 and 128 for IPv6.
    for (const char *text : {"", "localhost", "1.2.3", "1.2.3.4/", "1.2.3.4/x", "1.2.3.4/-1", "::1/129",
                             "1.2.3.4/33", " 1.2.3.4", "1.2.3.4/8/8"})
        EXPECT_FALSE(parse_address_rule(text)) << text;
}

// Regression: a NUL byte inside the text ended the address early, so
// trailing garbage after it was accepted.
TEST(AddressRule, NulInsideTheTextIsRefused) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the bytes after the NUL. As plain C strings these would end at the NUL
    // and be valid addresses.
    for (const auto text : {"127.0.0.1\0junk"sv, "::\0"sv, "10.0.0.0\0/8"sv})
        EXPECT_FALSE(parse_ip_address(text)) << text.size();
    EXPECT_FALSE(parse_endpoint("127.0.0.1\0junk:48300"sv));
}

// Regression: a link-local peer, whose address the accept gives with its
// zone ("fe80::1234%lo"), was read as 0.0.0.0 and matched IPv4 rules, so it
// registered under allow_servers = 0.0.0.0/0 and was logged as 0.0.0.0.
TEST(AddressRule, ScopedIpv6PeersAreMatchedAsIpv6) {
    // The text exactly as the gateway gets it from the accepted socket.
    const asio::ip::address_v6 scoped(asio::ip::make_address_v6("fe80::1234").to_bytes(),
                                      if_nametoindex("lo"));
    const std::string peer = asio::ip::address(scoped).to_string();
    ASSERT_EQ(peer, "fe80::1234%lo");
    struct MatchCase {
        const char *rule;
        std::string address;
        bool matches;
    };
    const MatchCase cases[] = {
        {"0.0.0.0/0", peer, false},
        {"0.0.0.0", peer, false},
        {"fe80::/10", peer, true},
        {"fe80::1234", peer, true},
        {"fe80::1235", peer, false},
        {"::/0", peer, true},
        {"::1", peer, false},
        {"fe80::/10", "fe80::1%2", true},
        {"fe80::/10", "fe80::1%eth0.100", true},
        {"127.0.0.0/8", "fe80::7f00:1%lo", false},
    };
    for (const auto &c : cases) {
        const auto rule = parse_address_rule(c.rule);
        const auto address = parse_ip_address(c.address);
        ASSERT_TRUE(rule && address) << c.rule << " " << c.address;
        EXPECT_TRUE(address->v6) << c.address;
        EXPECT_EQ(rule->matches(*address), c.matches) << c.rule << " vs " << c.address;
    }
    // The zone stays in the logs.
    EXPECT_EQ(to_string(*parse_ip_address(peer)), peer);
    EXPECT_EQ(to_string(*parse_ip_address("FE80:0::1%7")), "fe80::1%7");
}

TEST(AddressRule, AZoneIsOneInterfaceNameOfIpv6) {
    for (const char *text : {"fe80::1%", "fe80::1%%lo", "fe80::1%l o", "fe80::1%lo/64", "fe80::1%a:b",
                             "fe80::1%0123456789abcdef", "127.0.0.1%lo", "::ffff:127.0.0.1%lo", "%lo"})
        EXPECT_FALSE(parse_ip_address(text)) << text;
    EXPECT_TRUE(parse_ip_address("fe80::1%0123456789abcde")) << "15 bytes, as long as an interface name";
    // Rules and listen addresses name no interface.
    for (const char *text : {"fe80::1%lo", "fe80::%lo/10"}) EXPECT_FALSE(parse_address_rule(text)) << text;
    EXPECT_FALSE(parse_endpoint("[fe80::1%lo]:48300"));
}

// An address that could not be read (an IpAddress left as it was made)
// grants nothing, not even under rules that allow everyone.
TEST(AddressRule, AnUnknownAddressMatchesNoRule) {
    const IpAddress unknown;
    for (const char *text : {"0.0.0.0/0", "0.0.0.0", "::/0", "::"})
        EXPECT_FALSE(parse_address_rule(text)->matches(unknown)) << text;
    EXPECT_FALSE(AddressFilter::loopback().allows(unknown));
    EXPECT_EQ(to_string(unknown), "(unknown address)");
}

TEST(Endpoint, ParsesAddressAndPort) {
    EXPECT_EQ(to_string(*parse_endpoint("127.0.0.1:0")), "127.0.0.1:0");
    EXPECT_EQ(to_string(*parse_endpoint("[::1]:48300")), "[::1]:48300");
    // An IPv6 address needs its brackets, since ::1:80 is itself a complete address. 65536 is one
    // past the highest port.
    for (const char *text : {"127.0.0.1", "127.0.0.1:", ":80", "::1:80", "[127.0.0.1]:80", "1.2.3.4:+80",
                             "1.2.3.4:65536", "[::1]80"})
        EXPECT_FALSE(parse_endpoint(text)) << text;
}

TEST(ProgramFilter, PatternsAndValidIds) {
    struct PatternCase {
        const char *pattern;
        const char *id;
        bool matches;
    };
    // '?' takes exactly one character, so F?LER needs five. Matching is case-sensitive and covers
    // the whole ID.
    const PatternCase cases[] = {
        {"*", "FILER", true},
        {"FILER", "FILER", true},
        {"FILER", "FILER2", false},
        {"FIL*", "FILER", true},
        {"*ER", "FILER", true},
        {"F?LER", "FILER", true},
        {"F?LER", "FLER", false},
        {"*L*R*", "FILER", true},
        {"a*b*c*d", "aXbXcXe", false},
        {"**", "X", true},
        {"filer", "FILER", false},
        // Regression: a '*' in the ID used up the pattern's wildcard.
        {"*", "**", true},
        {"*", "*x", true},
        {"host.*", "host.*ab", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ProgramFilter({c.pattern}).allows(c.id), c.matches) << c.pattern << " vs " << c.id;
    const auto any = ProgramFilter::any();
    // Even the filter that lets any program in refuses an ID that is empty, too long, or holds a
    // space or control character.
    EXPECT_FALSE(any.allows(""));
    EXPECT_FALSE(any.allows("TWO WORDS"));
    EXPECT_FALSE(any.allows("BELL\a"));
    EXPECT_FALSE(any.allows(std::string(kMaxProgramIdLength + 1, 'A')));
    // The length limit is inclusive: exactly kMaxProgramIdLength characters pass, one more does
    // not.
    EXPECT_TRUE(any.allows(std::string(kMaxProgramIdLength, 'A')));
}

// The ID has no 'b', so no way of sharing its 64 letters among the stars can match. No time is
// measured: a slow matcher shows as a test that hangs.
TEST(ProgramFilter, ManyStarsStayFast) {
    // A pattern that backtracks exponentially in a naive matcher.
    EXPECT_FALSE(matches_pattern("*a*a*a*a*a*a*a*a*a*a*a*b", std::string(64, 'a')));
}

}  // namespace
}  // namespace nym::gw

namespace nym::gw {
namespace {

TEST(TextParse, NumbersAreStrict) {
    struct NumberCase {
        const char *text;
        std::optional<std::uint64_t> value;
    };
    // The range 0 to 100 includes both ends. Leading zeros stay decimal, so 0042 is 42, and the
    // row of nines, too big for 64 bits, must fail rather than wrap.
    const NumberCase cases[] = {
        {"0", 0},
        {"42", 42},
        {"0042", 42},
        {"100", 100},
        {"101", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1x", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_number(c.text, 0, 100), c.value) << c.text;
    EXPECT_EQ(parse_number("0", 1, 100), std::nullopt);
}

TEST(TextParse, PrintableEscapesWhatCouldForgeALogLine) {
    EXPECT_EQ(printable("FILER"), "FILER");
    // The length 6 keeps the NUL in the input. The backslash is escaped too, so a literal \x0a in
    // the input cannot pass for an escaped line break.
    EXPECT_EQ(printable(std::string("a\nb\0\\\xff", 6)), "a\\x0ab\\x00\\x5c\\xff");
    // The limit counts input characters; the dots come on top of it.
    EXPECT_EQ(printable("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace nym::gw
