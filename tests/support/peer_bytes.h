// Bytes that a peer chooses, written out for the tests of the programs'
// escaping: as a stand-in script sends them and as the programs print them.
#pragma once

#include <string>

// bytes as a script text (lower-case \xnn each) or as the programs show
// them (upper-case \xNN each).
inline std::string hex_escaped(const std::string &bytes, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) text += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xf];
    return text;
}
inline std::string as_sent(const std::string &bytes) {
    return hex_escaped(bytes, false);
}
inline std::string as_printed(const std::string &bytes) {
    return hex_escaped(bytes, true);
}

// Every byte below 0x20, and 0x7f.
inline std::string all_control_bytes() {
    std::string bytes;
    for (int byte = 1; byte < 0x20; ++byte) bytes += static_cast<char>(byte);
    return bytes + '\x7f';
}
