#include "program_filter.h"

namespace nym::gw {

bool is_valid_program_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxProgramIdLength) return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Iterative matching with one backtrack point (the last '*'): linear in
// practice, and never exponential however many stars the pattern holds.
bool matches_pattern(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        // A '*' in the pattern is a wildcard even where the ID holds a '*'.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool ProgramFilter::allows(std::string_view id) const {
    if (!is_valid_program_id(id)) return false;
    for (const auto &pattern : patterns_)
        if (matches_pattern(pattern, id)) return true;
    return false;
}

}  // namespace nym::gw
