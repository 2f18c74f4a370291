// The strict decimal numbers of configuration texts, read the same way by
// the library (its configuration file, environment and gateway service)
// and the gateway (its settings, users file and command line).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nym {

// A decimal number of digits only, within [minimum, maximum]: no sign, no
// blanks, nothing after it, and no value past what 64 bits hold.
inline std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t minimum,
                                                 std::uint64_t maximum) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

}  // namespace nym
