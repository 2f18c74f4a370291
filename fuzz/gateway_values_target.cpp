/*
 * Reads one input as text and gives it to each of the gateway's small value parsers in turn,
 * aborting through check() when an accepted value breaks a promise. Addresses and endpoints are
 * printed and parsed again, and both values must agree; a number is compared with its own digits
 * and a rule with its own network. A refused text only ends its own helper, and the next one still
 * runs.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "address_rule.h"
#include "endpoint.h"
#include "fuzz_check.h"
#include "fuzz_targets.h"
#include "program_filter.h"
#include "text_parse.h"

namespace {

using nym::fuzz::check;
using namespace nym::gw;

// printable() cuts at this many input bytes and writes at most 4 per byte.
constexpr std::size_t kPrintableInputBytes = 300;

// The zone counts too, so printing that lost it would fail the round trip.
bool same_address(const IpAddress &a, const IpAddress &b) {
    return a.known == b.known && a.v6 == b.v6 && a.bytes == b.bytes && a.zone == b.zone;
}

void check_address(std::string_view text) {
    const auto address = parse_ip_address(text);
    if (!address) return;
    // The text reaches inet_pton as a C string: a NUL would hide what follows it.
    check(text.find('\0') == std::string_view::npos, "an accepted address holds no NUL byte");
    const auto again = parse_ip_address(to_string(*address));
    check(again && same_address(*again, *address), "an address prints back to itself");
}

void check_rule(std::string_view text) {
    const auto rule = parse_address_rule(text);
    if (!rule) return;
    check(rule->prefix_bits <= (rule->network.v6 ? 128u : 32u), "a prefix fits its address");
    check(rule->matches(rule->network), "a rule matches its own network");
}

void check_endpoint(std::string_view text) {
    const auto where = parse_endpoint(text);
    if (!where) return;
    const auto again = parse_endpoint(to_string(*where));
    check(again && again->port == where->port && same_address(again->address, where->address),
          "an endpoint prints back to itself");
}

void check_number(std::string_view text) {
    const auto number = parse_number(text, 0, UINT64_MAX);
    if (!number) return;
    const auto digits = text.find_first_not_of('0');
    // Leading zeros are dropped before comparing: 007 leaves 7, while 000 has no other digit and
    // becomes 0, as std::to_string writes it.
    const std::string_view significant = digits == std::string_view::npos ? "0" : text.substr(digits);
    check(std::to_string(*number) == significant, "a number is the value of its digits");
}

void check_list_and_printable(std::string_view text) {
    std::size_t item_bytes = 0;
    for (const auto &item : split_list(text)) {
        check(!item.empty() && item.find_first_of(", \t") == std::string::npos,
              "list items are not empty and hold no separator");
        item_bytes += item.size();
    }
    // Summed over all items, so a split that repeats text fails once its items outgrow the input.
    check(item_bytes <= text.size(), "list items come from the text");
    const std::string shown = printable(text, kPrintableInputBytes);
    // 300 input bytes at 4 each make 1200, and 3 more are allowed: 1203 at most.
    check(shown.size() <= 4 * kPrintableInputBytes + 3, "printable text is bounded");
    for (const unsigned char c : shown) check(c >= 0x20 && c < 0x7f, "printable text is visible ASCII");
}

// The part before the first line break is a pattern, the rest a program ID.
void check_pattern(std::string_view text) {
    // Only the first break splits, so the ID may hold further ones. Without a break, substr takes
    // the whole text as the pattern and the ID is empty.
    const auto split = text.find('\n');
    const std::string_view pattern = text.substr(0, split);
    const std::string_view id = split == std::string_view::npos ? "" : text.substr(split + 1);
    (void)matches_pattern(pattern, id);
    // Holds with wildcards too, since a star or question mark in the pattern also matches itself
    // as a plain character.
    check(matches_pattern(pattern, pattern), "a pattern matches its own text");
    check(matches_pattern("*", id), "a lone star matches anything");
    (void)is_valid_program_id(id);
}

}  // namespace

int nym_fuzz_gateway_values(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    check_address(text);
    check_rule(text);
    check_endpoint(text);
    check_number(text);
    check_list_and_printable(text);
    check_pattern(text);
    return 0;
}
