// What every error of the gateway's file parsers promises: "FILE:LINE:
// reason" on one line of visible text, bounded however long the input, since
// it goes to the terminal and the log as is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace nym::fuzz {

// A message quotes at most one outside text, cut by printable() to 300
// input bytes of up to 4 output bytes each: 2 KiB leaves room for the rest.
inline constexpr std::size_t kMaxParserErrorBytes = 2048;

inline void check_file_error(const std::string &error, std::string_view file_name) {
    check(!error.empty(), "an error has a reason");
    check(error.size() <= kMaxParserErrorBytes, "an error is bounded");
    check(std::string_view(error).starts_with(file_name) && error.size() > file_name.size() &&
              error[file_name.size()] == ':',
          "an error starts with the file name and a colon");
    for (const unsigned char c : error) check(c >= 0x20 && c < 0x7f, "an error is one line of visible text");
}

}  // namespace nym::fuzz
