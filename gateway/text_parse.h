// Strict parsing of the small texts found in the gateway's configuration,
// users file and command line. Nothing here accepts a value with trailing
// garbage, a sign where none belongs, or a number out of range; numbers are
// read by the library's parse_number (strict_number.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "strict_number.h"

namespace nym::gw {

// The shared strict number reader, under the gateway's name as well.
using nym::parse_number;

// The text without leading and trailing blanks and tabs.
std::string_view trim(std::string_view text);

// Splits a list at commas and blanks; empty items are dropped.
std::vector<std::string> split_list(std::string_view text);

// Calls apply(line) for each line of a file's text (a CR before the line
// break dropped) until it gives an error text; that error comes back as
// "<file_name>:<line number>: <error>". Empty when every line applied.
template <class Apply>
std::string for_each_line(std::string_view text, std::string_view file_name, Apply &&apply) {
    for (std::size_t line_number = 1; !text.empty(); ++line_number) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string error = apply(line);
        if (!error.empty()) return std::string(file_name) + ":" + std::to_string(line_number) + ": " + error;
    }
    return {};
}

// Reads a whole file of at most max_bytes into text. On failure gives
// "<path>: cannot open the <what>" (or read, or "<what> larger than N
// bytes"); empty on success.
std::string read_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                            std::string &text);

// Makes an outside text safe for one log line: bytes outside printable
// ASCII become \xNN, and the result is cut at max_bytes of input.
std::string printable(std::string_view text, std::size_t max_bytes = 300);

}  // namespace nym::gw
