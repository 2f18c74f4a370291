// The format of argument files (-i reads one, -o writes one):
//
//   nym-argv 1\n
//   <count>\n
//   <length>:<bytes>\n        once per argument, in order
//
// Numbers are decimal without sign or leading zeros. Each argument is exactly
// <length> raw bytes, so blanks, empty arguments, line breaks and any byte but
// NUL survive unchanged. Nothing may follow the last argument's line break.
// The decoder takes untrusted bytes: every number is checked against the
// limits below before it is trusted, and damage gets a short reason.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nym {

inline constexpr std::string_view kArgvFileHeader = "nym-argv 1\n";
inline constexpr std::size_t kMaxArgvFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxArgvFileArguments = 16384;
inline constexpr std::size_t kMaxArgvFileArgumentBytes = std::size_t{128} << 10;

struct DecodedArgvFile {
    std::vector<std::string> arguments;
    std::string error;  // empty when the bytes were a valid argument file
};

DecodedArgvFile decode_argv_file(std::string_view bytes);

// Encodes the arguments into out. Gives an empty text, or the reason why
// they do not fit the limits above (a NUL byte cannot be in an argument).
std::string encode_argv_file(std::span<const std::string_view> arguments, std::string &out);

}  // namespace nym
