/*
 * Turns arbitrary bytes into one line of quoted text and back. Both directions look up the same
 * letter table, so an escape added there is written and read alike; other bytes go through as
 * printable ASCII or as two hex digits. unquote walks the line with its own index and hands what
 * follows a backslash to unescape_one. Failures travel as a non-empty reason, so an empty string
 * means success.
 */
#include "text.h"

namespace nym::standin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escapes of one letter after the backslash, for both directions.
struct LetterEscape {
    char byte;
    char letter;
};
// Each entry takes exactly one letter, so a NUL followed by the digit 1 is written \01 and reads
// back as those same two bytes.
constexpr LetterEscape kLetterEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'},
                                           {'\r', 'r'}, {'\t', 't'},  {'\0', '0'}};

void append_escaped(std::string &out, unsigned char c) {
    for (const LetterEscape &e : kLetterEscapes) {
        if (static_cast<char>(c) == e.byte) {
            out += '\\';
            out += e.letter;
            return;
        }
    }
    if (c >= 0x20 && c <= 0x7e) {
        out += static_cast<char>(c);
        return;
    }
    // For byte 0xe9, c >> 4 is 14 and c & 0x0f is 9, giving \xe9. c must be unsigned: a negative
    // char would index before kHexDigits.
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
}

// One escape after the backslash at line[pos]; moves pos behind it.
std::string unescape_one(std::string_view line, std::size_t &pos, std::string &out) {
    if (pos >= line.size()) return "unterminated text";
    const char c = line[pos++];
    for (const LetterEscape &e : kLetterEscapes) {
        if (c == e.letter) {
            out += e.byte;
            return {};
        }
    }
    if (c != 'x') return std::string("unknown escape \\") + c;
    if (pos + 2 > line.size()) return "\\x needs two hex digits";
    const int high = hex_value(line[pos]);
    const int low = hex_value(line[pos + 1]);
    if (high < 0 || low < 0) return "\\x needs two hex digits";
    out += static_cast<char>(high * 16 + low);
    pos += 2;
    return {};
}

}  // namespace

std::string quote(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (char c : bytes) append_escaped(out, static_cast<unsigned char>(c));
    out += '"';
    return out;
}

std::string quote_or_null(const char *text) {
    return text != nullptr ? quote(text) : "null";
}

std::string unquote(std::string_view line, std::size_t &pos, std::string &out) {
    if (pos >= line.size() || line[pos] != '"') return "a quoted text must start with \"";
    out.clear();
    for (std::size_t i = pos + 1; i < line.size();) {
        const char c = line[i++];
        if (c == '"') {
            // pos moves only on success; after a failure it still marks the opening quote, while
            // out may hold the part read so far.
            pos = i;
            return {};
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (std::string reason = unescape_one(line, i, out); !reason.empty()) return reason;
    }
    return "unterminated text";
}

}  // namespace nym::standin
