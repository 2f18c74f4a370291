// Strict parsing of the small texts found in the gateway's configuration,
// users file and command line. Nothing here accepts a value with trailing
// garbage, a sign where none belongs, or a number out of range. Numbers,
// files, lines and trimming are the library's (strict_number.h, ini.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ini.h"
#include "strict_number.h"

namespace nym::gw {

// The shared strict readers, under the gateway's names as well.
using net::for_each_line;
using net::trim;
using nym::parse_number;

// Splits a list at commas and blanks; empty items are dropped.
std::vector<std::string> split_list(std::string_view text);

// Reads a whole file of at most max_bytes into text. On failure gives
// "<path>: cannot open the <what>" (or read, or "<what> larger than N
// bytes"); empty on success.
std::string read_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                            std::string &text);

// Reads the file at path as read_small_file does and gives parse(text,
// path), a variant of the result and an error text; or the reading's error.
template <class Result, class Parse>
Result parse_small_file(const std::string &path, std::size_t max_bytes, std::string_view what,
                        Parse &&parse) {
    std::string text;
    std::string error = read_small_file(path, max_bytes, what, text);
    if (!error.empty()) return error;
    return parse(text, path);
}

// Makes an outside text safe for one log line: bytes outside printable
// ASCII become \xNN, and the result is cut at max_bytes of input.
std::string printable(std::string_view text, std::size_t max_bytes = 300);

}  // namespace nym::gw
