/*
 * Three separate escapers that each walk the input once, byte by byte, and build a new string, so
 * an empty input gives an empty result. Printable ASCII is copied as it is, apart from the
 * characters that are special in the target format. For the other bytes the JSON and label forms
 * share hex_pair, while HTML writes the value in decimal.
 */
#include "text_escape.h"

namespace nym::gw {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// High half first, with the leading zero kept: 0x0a gives 0a. The byte must be unsigned, as a
// negative char would index outside the table.
std::string hex_pair(unsigned char byte) {
    return {kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Bytes, not characters: a program ID need not be UTF-8.
            out += "\\u00" + hex_pair(byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // A tab comes out as &#9; and the UTF-8 bytes c3 a9 as two references,
                // &#195;&#169;.
                if (byte < 0x20 || byte >= 0x7f)
                    out += "&#" + std::to_string(byte) + ";";
                else
                    out += c;
        }
    }
    return out;
}

std::string label_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // Tested before the control range, which also holds 0x0a and would turn it into %0a.
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "%" + hex_pair(byte);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace nym::gw
