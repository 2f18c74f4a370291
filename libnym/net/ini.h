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
//
// The pieces it is built from (bounded file reading, numbered lines, trimming,
// taking a line apart) are public: the gateway reads its settings and users
// file with them, under rules and messages of its own.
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

// ---- Pieces of a strict text reader ----------------------------------------

// A whole file read, of at most the bytes its reader allows. Reading stops
// one piece past the limit, so a huge file costs no more than the limit.
// Only a regular file is read, and opening it never waits
// (regular_file.h): a FIFO, a device or a folder is not_regular.
struct FileText {
    enum class Fault { none, cannot_open, not_regular, cannot_read, too_large };
    Fault fault = Fault::none;
    int error_number = 0;  // errno of a failed open or read
    std::string text;
};
FileText read_bounded_file(const std::string &path, std::size_t max_bytes);

// The text without leading and trailing blanks and tabs.
std::string_view trim(std::string_view text);

// Calls apply(line, number) for each line of text (a CR before the line break
// dropped), numbered from 1, until apply gives a fault text; that comes back
// as "<file_name>:<number>: <fault>". Empty when every line applied.
template <class Apply>
std::string for_each_line(std::string_view text, std::string_view file_name, Apply &&apply) {
    for (int number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string fault = apply(line, number);
        if (!fault.empty()) return std::string(file_name) + ":" + std::to_string(number) + ": " + fault;
    }
    return {};
}

// One line taken apart, blanks around each part dropped. What a section
// name or a key may be is the reader's rule.
struct IniLine {
    enum class Kind {
        blank,    // empty, or a comment: ';' or '#' first
        section,  // '[' first
        entry,    // KEY = value, at the first '='
        other,
    };
    Kind kind = Kind::blank;
    std::string_view text;   // the whole line
    bool closed = false;     // section: the line ends with ']'
    std::string_view name;   // section: between the brackets, when closed; entry: the key
    std::string_view value;  // entry
};
IniLine split_ini_line(std::string_view line);

}  // namespace nym::net
