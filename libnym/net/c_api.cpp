// The C entry points of the network operations: each calls the C++ side,
// records a failure in the last-error record and turns any exception into a
// failure result. Failures are reported by result only; the error handler
// is not called for them.
#include <cxxabi.h>

#include <new>

#include "cancel.h"
#include "client.h"
#include "config.h"
#include "errors.h"
#include "functions.h"
#include "server.h"
#include "wait.h"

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
    } catch (abi::__forced_unwind &) {
        // A thread ended by pthread_exit or cancelled inside a handler (an
        // interpreter ending its daemon threads at exit): the unwinding
        // must go on, or the process aborts.
        throw;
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
    // Capturing by reference is enough in these bodies, as guarded runs them before it returns. An
    // exception gives 0 here and in the other calls that return a handle.
    return guarded("NymOpen", 0, [&](Status &s) { return nym::net::open_connection(options, s); });
}

int32_t NymCallReceive(ConnectionHandle handle, const char *function, ParameterEntry *exporting,
                       ParameterEntry *importing, TableEntry *tables, const char **exception) {
    return guarded("NymCallReceive", 1, [&](Status &s) {
        return nym::net::call_receive(handle, function, exporting, importing, tables, exception, s);
    });
}

int32_t NymClose(ConnectionHandle handle) {
    // The status goes unused, so only an exception makes guarded record an error for this call. It
    // then gives 0, unlike the other int32_t calls, which give 1.
    return guarded("NymClose", 0, [&](Status &) { return nym::net::close_connection(handle); });
}

ConnectionHandle NymAccept(char **argv) {
    return guarded("NymAccept", 0, [&](Status &s) { return nym::net::accept_connection(argv, s); });
}

int32_t NymInstallFunction(const char *name, FunctionHandler handler, const char *documentation) {
    return guarded("NymInstallFunction", 1, [&](Status &s) {
        // install_function returns its status instead of filling one, so it is assigned to s for
        // guarded to record, and the result is derived from it.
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

ConnectionHandle NymOpenDestination(const char *destination) {
    return guarded("NymOpenDestination", 0, [&](Status &s) {
        // Null and empty are refused before any connection is tried, and the failure is recorded
        // under this function's name.
        if (destination == nullptr || *destination == '\0') {
            s = Status::fail(nym::key::argument, "no destination given");
            // The lambda's result type is deduced, so this 0 must have the same type as the result
            // of open_connection below.
            return 0;
        }
        // What NymConnArgv makes of "-d destination" alone.
        ConnectionSubrecord2 sub2{destination, nullptr};
        ConnectionSubrecord4 sub4{nullptr, nullptr, nullptr, 0};
        // The records are filled by position, so a change in the order of their fields must be
        // repeated here. They live on the stack and are gone once the call returns.
        ConnectionOptions options{&sub2, NYM_MODE_DESTINATION, &sub4, nullptr, nullptr, nullptr, nullptr, 0};
        return nym::net::open_connection(&options, s);
    });
}

ConnectionHandle NymAcceptLenient(char **argv) {
    // Differs from NymAccept only in the lenient flag and in the name that a failure is recorded
    // under.
    return guarded("NymAcceptLenient", 0,
                   [&](Status &s) { return nym::net::accept_connection(argv, s, /*lenient=*/true); });
}

int32_t NymInstallFunctionContext(const char *name, FunctionHandlerContext handler, void *context,
                                  const char *documentation) {
    return guarded("NymInstallFunctionContext", 1, [&](Status &s) {
        // The context is handed on untouched next to the handler; the status is treated as in
        // NymInstallFunction.
        s = nym::net::install_function(name, handler, context, documentation);
        return s ? 0 : 1;
    });
}

int32_t NymRaise(ConnectionHandle handle, const char *exception, const char *message) {
    // The result is what raise_exception returns, and 1 only stands in for it when an exception
    // escapes.
    return guarded("NymRaise", 1,
                   [&](Status &s) { return nym::net::raise_exception(handle, exception, message, s); });
}

int32_t NymFail(ConnectionHandle handle, const char *text) {
    return guarded("NymFail", 1, [&](Status &s) { return nym::net::fail_call(handle, text, s); });
}

// Not guarded: it runs in signal handlers, so it touches neither the
// last-error record nor anything that may throw.
int32_t NymCancel(ConnectionHandle handle) {
    return nym::net::cancel_connection(handle) ? 0 : 1;
}

int32_t NymSetCallTimeout(ConnectionHandle handle, int32_t milliseconds) {
    return guarded("NymSetCallTimeout", -1,
                   [&](Status &s) { return nym::net::set_call_timeout(handle, milliseconds, s); });
}

int32_t NymSetWaitCheck(WaitCheck check, void *context, int32_t interval_ms) {
    return guarded("NymSetWaitCheck", 1, [&](Status &s) {
        if (check != nullptr && (interval_ms < 1 || interval_ms > nym::net::kMaxTimeoutMs)) {
            s = Status::fail(nym::key::argument, "a wait check interval must be 1 to " +
                                                     std::to_string(nym::net::kMaxTimeoutMs) + " ms, not " +
                                                     std::to_string(interval_ms));
            return 1;
        }
        nym::net::set_wait_check(check, context, interval_ms);
        return 0;
    });
}

}  // extern "C"
