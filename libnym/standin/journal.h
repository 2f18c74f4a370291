// The stand-in's journal: every scripted call, written to the file named by
// NYM_STANDIN_JOURNAL at once, so a test still finds it when the program
// ends the process from inside a callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nym.h"

namespace nym::standin {

// Appends one entry (one or more complete lines) with a single write(2) on
// an O_APPEND descriptor. Does nothing when no journal is asked for. A
// journal that cannot be opened ends the process with kSetupErrorStatus.
void journal_write(std::string_view entry);

// `<head> -> <result>` and a line break.
std::string call_line(std::string head, std::int32_t result);

// The indented list lines of docs/standin.md. kind is "export", "import" or
// "param"; with_value false leaves out the value (a buffer not yet filled).
void append_parameter_list(std::string &entry, std::string_view kind, const ParameterEntry *list,
                           bool with_value);
void append_table_list(std::string &entry, const TableEntry *list);

}  // namespace nym::standin
