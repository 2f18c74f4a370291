// The trace file "dev_nym" in the working directory: one line per library
// operation with its arguments and result. Table sizes go in, never their
// contents, and never a password.
#pragma once

#include <string>
#include <string_view>

namespace nym::net {

inline constexpr const char *kTraceFileName = "dev_nym";
// Longest text put into one trace line; longer ones are cut.
inline constexpr std::size_t kMaxTraceLineBytes = 1024;
// What a password is written as.
inline constexpr std::string_view kHiddenPassword = "***";

// Appends one line, with time and process ID, to the trace file (opened at
// the first line). Control characters are written as '?', so each entry
// stays one line. A trace file that cannot be opened is not an error of the
// traced operation.
void trace_line(std::string_view text);

// "'text'" with at most 64 bytes of it, for arguments in trace lines.
std::string trace_quote(std::string_view text);

}  // namespace nym::net
