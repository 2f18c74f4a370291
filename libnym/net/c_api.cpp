// The C entry points of the network operations: each calls the C++ side,
// records a failure in the last-error record and turns any exception into a
// failure result. Failures are reported by result only; the error handler
// is not called for them.
#include <new>

#include "client.h"
#include "errors.h"
#include "functions.h"
#include "server.h"

namespace {

using nym::net::Status;

// Runs body; on failure records status with the operation's name. An
// escaping exception becomes failure_result.
template <class Body>
std::int32_t guarded(const char *operation, std::int32_t failure_result, Body &&body) {
    Status status;
    std::int32_t result = failure_result;
    try {
        result = body(status);
    } catch (const std::bad_alloc &) {
        status = Status::fail(nym::key::memory, "out of memory");
        result = failure_result;
    } catch (...) {
        status = Status::fail(nym::key::system_failure, "unexpected failure");
        result = failure_result;
    }
    if (!status) status.record(operation);
    return result;
}

}  // namespace

extern "C" {

ConnectionHandle NymOpen(ConnectionOptions *options) {
    return guarded("NymOpen", 0, [&](Status &s) { return nym::net::open_connection(options, s); });
}

int32_t NymCallReceive(ConnectionHandle handle, const char *function, ParameterEntry *exporting,
                       ParameterEntry *importing, TableEntry *tables, const char **exception) {
    return guarded("NymCallReceive", 1, [&](Status &s) {
        return nym::net::call_receive(handle, function, exporting, importing, tables, exception, s);
    });
}

int32_t NymClose(ConnectionHandle handle) {
    return guarded("NymClose", 0, [&](Status &) { return nym::net::close_connection(handle); });
}

ConnectionHandle NymAccept(char **argv) {
    return guarded("NymAccept", 0, [&](Status &s) { return nym::net::accept_connection(argv, s); });
}

int32_t NymInstallFunction(const char *name, FunctionHandler handler, const char *documentation) {
    return guarded("NymInstallFunction", 1, [&](Status &s) {
        s = nym::net::install_function(name, handler, documentation);
        return s ? 0 : 1;
    });
}

int32_t NymDispatch(ConnectionHandle handle) {
    return guarded("NymDispatch", 1, [&](Status &s) { return nym::net::dispatch(handle, s); });
}

int32_t NymGetData(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables) {
    return guarded("NymGetData", 1,
                   [&](Status &s) { return nym::net::get_data(handle, parameters, tables, s); });
}

int32_t NymSendData(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables) {
    return guarded("NymSendData", 1,
                   [&](Status &s) { return nym::net::send_data(handle, parameters, tables, s); });
}

int32_t NymAbort(ConnectionHandle handle, const char *text) {
    return guarded("NymAbort", 1, [&](Status &s) { return nym::net::abort_connection(handle, text, s); });
}

// Not built yet: each fails cleanly.
ConnectionHandle NymOpenDestination(const char *) {
    nym::set_last_error(nym::key::not_supported, "NymOpenDestination", "not supported yet");
    return 0;
}

ConnectionHandle NymAcceptLenient(char **) {
    nym::set_last_error(nym::key::not_supported, "NymAcceptLenient", "not supported yet");
    return 0;
}

int32_t NymInstallFunctionContext(const char *, FunctionHandlerContext, void *, const char *) {
    nym::set_last_error(nym::key::not_supported, "NymInstallFunctionContext", "not supported yet");
    return 1;
}

int32_t NymRaise(ConnectionHandle, const char *, const char *) {
    nym::set_last_error(nym::key::not_supported, "NymRaise", "not supported yet");
    return 1;
}

}  // extern "C"
