// A strict parser of the library's ini files:
//
//   ; comment            # comment
//   [NAME]
//   KEY = value
//
// Section names and keys are matched without regard to case and kept in
// upper case; values keep their case, blanks around them are dropped. Every
// fault is reported as "<file>:<line>: <what>", and nothing is guessed: a
// line that is none of the above, a key outside a section, a section or a key
// given twice, a NUL byte, a line or a file over its limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nym::net {

inline constexpr std::size_t kMaxIniLineBytes = 1024;
inline constexpr std::size_t kMaxIniFileBytes = std::size_t{1} << 20;

struct IniEntry {
    std::string key;
    std::string value;
    int line = 0;
};

struct IniSection {
    std::string name;
    int line = 0;
    std::vector<IniEntry> entries;
    // The entry with this key (upper case), or null.
    const IniEntry *find(std::string_view key) const;
};

struct IniFile {
    std::string file_name;
    std::vector<IniSection> sections;
    // The section with this name (any case), or null.
    const IniSection *find(std::string_view name) const;
};

// Equal without regard to ASCII case: how names and keys are matched.
bool same_name(std::string_view a, std::string_view b);

// Parses text read from file_name (used only in messages). On failure gives
// false and a message "<file>:<line>: <what>".
bool parse_ini(std::string_view text, std::string_view file_name, IniFile &out, std::string &error);

// Reads and parses a file of at most kMaxIniFileBytes. On failure gives false
// and a message naming the file (and the line for syntax errors).
bool read_ini_file(const std::string &path, IniFile &out, std::string &error);

}  // namespace nym::net
