// The stand-in's C entry points. Each calls its C++ operation; a C++
// exception (in practice only running out of memory) is turned into the
// operation's failure result and the last-error record.
#include <exception>

#include "errors.h"
#include "nym.h"
#include "operations.h"

namespace {

// Keeps C++ exceptions from crossing the C boundary, where a caller could not handle them. Each
// entry point wraps its operation in a lambda and names the value that means failure for it: 0
// where a handle is returned, 1 where a status is. An operation that returns normally, even with a
// failure of its own, has its result passed through, and the last error is not touched here.
template <class Fn>
int32_t guarded(const char *operation, int32_t failure, Fn &&fn) {
    try {
        return fn();
    } catch (const std::exception &e) {
        // Every std::exception is filed under the memory key, whatever its real type; what() is
        // passed on while the exception is still alive.
        nym::set_last_error(nym::key::memory, operation, e.what());
    } catch (...) {
        nym::set_last_error(nym::key::system_failure, operation, "unexpected failure in the stand-in");
    }
    // Reached only after a catch: a throwing NymOpen gives 0, a throwing NymClose gives 1.
    return failure;
}

}  // namespace

extern "C" {

ConnectionHandle NymOpen(ConnectionOptions *options) {
    return guarded("NymOpen", 0, [&] { return nym::standin::open(options); });
}

int32_t NymCallReceive(ConnectionHandle handle, const char *function, ParameterEntry *exporting,
                       ParameterEntry *importing, TableEntry *tables, const char **exception) {
    // Capturing by reference is fine because guarded() runs the lambda before this function
    // returns.
    return guarded("NymCallReceive", 1, [&] {
        return nym::standin::call_receive(handle, function, exporting, importing, tables, exception);
    });
}

int32_t NymClose(ConnectionHandle handle) {
    // Keep the nym::standin qualifier: close, like accept, abort and raise, is also a C or POSIX
    // function name.
    return guarded("NymClose", 1, [&] { return nym::standin::close(handle); });
}

ConnectionHandle NymAccept(char **argv) {
    return guarded("NymAccept", 0, [&] { return nym::standin::accept(argv); });
}

int32_t NymInstallFunction(const char *name, FunctionHandler handler, const char *documentation) {
    return guarded("NymInstallFunction", 1,
                   [&] { return nym::standin::install_function(name, handler, documentation); });
}

int32_t NymDispatch(ConnectionHandle handle) {
    return guarded("NymDispatch", 1, [&] { return nym::standin::dispatch(handle); });
}

int32_t NymGetData(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables) {
    return guarded("NymGetData", 1, [&] { return nym::standin::get_data(handle, parameters, tables); });
}

int32_t NymSendData(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables) {
    return guarded("NymSendData", 1, [&] { return nym::standin::send_data(handle, parameters, tables); });
}

int32_t NymAbort(ConnectionHandle handle, const char *text) {
    return guarded("NymAbort", 1, [&] { return nym::standin::abort(handle, text); });
}

ConnectionHandle NymOpenDestination(const char *destination) {
    return guarded("NymOpenDestination", 0, [&] { return nym::standin::open_destination(destination); });
}

ConnectionHandle NymAcceptLenient(char **argv) {
    return guarded("NymAcceptLenient", 0, [&] { return nym::standin::accept_lenient(argv); });
}

int32_t NymInstallFunctionContext(const char *name, FunctionHandlerContext handler, void *context,
                                  const char *documentation) {
    // A status call, so failure is 1; passing 0, as the handle calls do, would make an exception
    // look like success.
    return guarded("NymInstallFunctionContext", 1, [&] {
        return nym::standin::install_function_context(name, handler, context, documentation);
    });
}

int32_t NymRaise(ConnectionHandle handle, const char *exception, const char *message) {
    return guarded("NymRaise", 1, [&] { return nym::standin::raise(handle, exception, message); });
}

}  // extern "C"
