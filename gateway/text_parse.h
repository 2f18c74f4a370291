// Strict parsing of the small texts found in the gateway's configuration,
// users file and command line. Nothing here accepts a value with trailing
// garbage, a sign where none belongs, or a number out of range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nym::gw {

// The text without leading and trailing blanks and tabs.
std::string_view trim(std::string_view text);

// A decimal number of digits only, within [minimum, maximum].
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t minimum,
                                          std::uint64_t maximum);

// Splits a list at commas and blanks; empty items are dropped.
std::vector<std::string> split_list(std::string_view text);

// Makes an outside text safe for one log line: bytes outside printable
// ASCII become \xNN, and the result is cut at max_bytes of input.
std::string printable(std::string_view text, std::size_t max_bytes = 300);

}  // namespace nym::gw
