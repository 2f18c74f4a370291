// Which program IDs servers may register and callers may open: a list of
// patterns in which '*' stands for any run of characters and '?' for one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nym::gw {

// Longest program ID the gateway accepts.
inline constexpr std::size_t kMaxProgramIdLength = 64;

// A program ID is 1 to kMaxProgramIdLength visible ASCII characters
// (no blanks, no control bytes), so it can be logged and listed as is.
bool is_valid_program_id(std::string_view id);

// Whether text matches a pattern of literal characters, '*' and '?'.
bool matches_pattern(std::string_view pattern, std::string_view text);

class ProgramFilter {
public:
    ProgramFilter() = default;
    explicit ProgramFilter(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

    // Every valid program ID.
    static ProgramFilter any() { return ProgramFilter({"*"}); }

    bool allows(std::string_view id) const;

private:
    std::vector<std::string> patterns_;
};

}  // namespace nym::gw
