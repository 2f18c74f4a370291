// The library operations the module builds on, in the shape the module
// uses them: freeing and counting a table's lines, opening a destination
// by name, a handler's named exception, lenient registration, the
// library's version, and installing a handler with a context.
#pragma once

#include <cstdint>

#include "nym.h"

namespace nym::python {

// Lines in the table; 0 for an unknown table.
std::int32_t table_lines(TableHandle table);
void table_destroy(TableHandle table);

ConnectionHandle open_destination(const char *destination);
// The value a handler returns after it has raised the named exception.
std::int32_t raise_in_handler(ConnectionHandle handle, const char *name, const char *message);
// The value a handler returns after it has failed the call with message.
std::int32_t fail_in_handler(ConnectionHandle handle, const char *message);
ConnectionHandle accept_lenient(char **argv);
const char *library_version();

// Called inside NymDispatch for every function installed through
// install_function, with the function's name as installed.
using HandlerEntry = std::int32_t (*)(ConnectionHandle handle, const char *function);
struct InstalledFunction {
    const char *name;
    HandlerEntry entry;
};
// function must stay valid while it is installed.
std::int32_t install_function(const InstalledFunction *function, const char *documentation);

}  // namespace nym::python
