/*
 * Hands each operation to one library call and gives back what the library answers. Two of them do
 * more: table_lines maps negative counts to 0, and install_function passes the whole
 * InstalledFunction as context, which handler_with_name turns back into the entry and name to
 * call.
 */
#include "operations.h"

namespace nym::python {
namespace {

// NymInstallFunctionContext's handler: the context is the function's name
// as installed.
std::int32_t handler_with_name(ConnectionHandle handle, void *context) {
    const auto *installed = static_cast<const InstalledFunction *>(context);
    return installed->entry(handle, installed->name);
}

}  // namespace

std::int32_t table_lines(TableHandle table) {
    const std::int32_t lines = ItCount(table);
    return lines < 0 ? 0 : lines;
}

void table_destroy(TableHandle table) {
    ItDestroy(table);
}

ConnectionHandle open_destination(const char *destination) {
    return NymOpenDestination(destination);
}

std::int32_t raise_in_handler(ConnectionHandle handle, const char *name, const char *message) {
    return NymRaise(handle, name, message);
}

std::int32_t fail_in_handler(ConnectionHandle handle, const char *message) {
    return NymFail(handle, message);
}

ConnectionHandle accept_lenient(char **argv) {
    return NymAcceptLenient(argv);
}

const char *library_version() {
    return NymVersion();
}

std::int32_t install_function(const InstalledFunction *function, const char *documentation) {
    // The context parameter is a plain void pointer, so const is cast away here; handler_with_name
    // puts it back and only reads.
    return NymInstallFunctionContext(function->name, handler_with_name,
                                     const_cast<InstalledFunction *>(function), documentation);
}

}  // namespace nym::python
