/*
 * Converts between the bytes of an argument file and a list of arguments. Decoding checks the
 * total size, the header and the count, then reads one argument after another, with a shared
 * position that the helpers move forward. Encoding writes the same layout under the same limits.
 * Both report failure as a short text that is empty on success; a failed decode gives no
 * arguments, while a failed encode can leave part of the output behind.
 */
#include "argv_file.h"

#include <cstdio>
#include <utility>

namespace nym {
namespace {

// Enough digits for every limit above, and few enough not to overflow.
constexpr std::size_t kMaxNumberDigits = 9;

// Reads a decimal number ended by terminator from bytes at pos. False when
// the digits are missing, too many, have a leading zero or the terminator
// is not there.
bool read_number(std::string_view bytes, std::size_t &pos, char terminator, std::size_t &value) {
    std::size_t digits = 0;
    value = 0;
    while (pos + digits < bytes.size() && bytes[pos + digits] >= '0' && bytes[pos + digits] <= '9') {
        // A tenth digit is refused before it is added, so the value stays at or below 999999999
        // and fits even a 32-bit size_t.
        if (++digits > kMaxNumberDigits) return false;
        value = value * 10 + static_cast<std::size_t>(bytes[pos + digits - 1] - '0');
    }
    // A lone "0" passes but "07" does not, so each number has one spelling.
    if (digits == 0 || (digits > 1 && bytes[pos] == '0')) return false;
    if (pos + digits >= bytes.size() || bytes[pos + digits] != terminator) return false;
    // Steps over the terminator as well: "5:hello" read from 0 gives value 5 and position 2. On
    // failure the position stays where it was.
    pos += digits + 1;
    return true;
}

std::string numbered(const char *what, std::size_t index) {
    char text[96];
    // Indexes count from 0, but the message counts from 1.
    std::snprintf(text, sizeof text, "argument %zu: %s", index + 1, what);
    return text;
}

// Reads argument index at pos into out; gives the reason on damage.
std::string read_argument(std::string_view bytes, std::size_t &pos, std::size_t index, std::string &out) {
    std::size_t length = 0;
    if (!read_number(bytes, pos, ':', length)) return numbered("bad length", index);
    if (length > kMaxArgvFileArgumentBytes) return numbered("longer than the limit", index);
    // Position is at most the size here, because read_number found its terminator inside the
    // bytes, so the subtraction cannot wrap.
    if (length > bytes.size() - pos) return numbered("cut short", index);
    const std::string_view value = bytes.substr(pos, length);
    if (value.find('\0') != std::string_view::npos) return numbered("holds a NUL byte", index);
    pos += length;
    // This also catches a wrong length: with "4:hello" the byte after the value is 'o', not a line
    // break.
    if (pos >= bytes.size() || bytes[pos] != '\n') return numbered("no line break after it", index);
    ++pos;
    out.assign(value);
    return {};
}

}  // namespace

DecodedArgvFile decode_argv_file(std::string_view bytes) {
    DecodedArgvFile result;
    if (bytes.size() > kMaxArgvFileBytes) {
        result.error = "larger than the limit";
        return result;
    }
    if (!bytes.starts_with(kArgvFileHeader)) {
        result.error = "not an argument file (bad first line)";
        return result;
    }
    std::size_t pos = kArgvFileHeader.size();
    std::size_t count = 0;
    if (!read_number(bytes, pos, '\n', count)) {
        result.error = "bad argument count";
        return result;
    }
    if (count > kMaxArgvFileArguments) {
        result.error = "more arguments than the limit";
        return result;
    }
    // Grown as arguments arrive, not sized by the announced count.
    std::string argument;
    for (std::size_t i = 0; i < count; ++i) {
        result.error = read_argument(bytes, pos, i, argument);
        if (!result.error.empty()) break;
        // The moved-from string is used again in the next round, where read_argument assigns it
        // anew.
        result.arguments.push_back(std::move(argument));
    }
    // A count that is too small shows up here: with 1 announced and two stored, the position stops
    // before the second.
    if (result.error.empty() && pos != bytes.size()) result.error = "bytes after the last argument";
    if (!result.error.empty()) result.arguments.clear();
    return result;
}

std::string encode_argv_file(std::span<const std::string_view> arguments, std::string &out) {
    out.assign(kArgvFileHeader);
    if (arguments.size() > kMaxArgvFileArguments) return "more arguments than the limit";
    out.append(std::to_string(arguments.size())).push_back('\n');
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view a = arguments[i];
        if (a.size() > kMaxArgvFileArgumentBytes) return numbered("longer than the limit", i);
        if (a.find('\0') != std::string_view::npos) return numbered("holds a NUL byte", i);
        out.append(std::to_string(a.size())).push_back(':');
        out.append(a).push_back('\n');
        // Tested after each argument, so the output passes the limit by no more than one argument
        // before encoding stops.
        if (out.size() > kMaxArgvFileBytes) return "larger than the limit";
    }
    return {};
}

}  // namespace nym
