// Quoted texts of the stand-in's script and journal: C-style escapes, so
// that any byte (NUL, line breaks, bytes above 0x7e) survives a round trip
// through a line-oriented file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nym::standin {

// `"..."` with every byte outside printable ASCII, and `"` and `\`, escaped:
// \n \r \t \0 by name, everything else as \xHH (two lowercase hex digits).
std::string quote(std::string_view bytes);
// quote() of a terminated text, or `null` for a null pointer.
std::string quote_or_null(const char *text);

// Reads a quoted text starting at line[pos] (which must be `"`). On success
// stores the bytes in out, moves pos behind the closing quote and gives an
// empty string; otherwise gives the reason.
std::string unquote(std::string_view line, std::size_t &pos, std::string &out);

}  // namespace nym::standin
