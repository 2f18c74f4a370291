// What the Python module needs around libnym32 itself: the lock that keeps
// library use from two threads apart, the last-error record as Python
// exceptions, and the operations whose shape the module adapts.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

#include "nym.h"

namespace nym::python {

namespace py = pybind11;

// The four texts of the library's last-error record.
struct LastError {
    std::string key;
    std::string status;
    std::string message;
    std::string internal;
};

// The record as the library holds it now. Called while the library is held,
// right after the failing operation, so that no other thread's failure
// comes in between.
LastError last_error();

// Holds the library for one operation. Library operations are serialised:
// a caller waiting here never holds the GIL (that would stall the thread
// inside the library that needs the GIL to run a handler), and the lock is
// recursive so that a handler running inside NymDispatch may call NymGetData
// and NymSendData on the same thread.
class LibraryLock {
public:
    // Called with the GIL held; gives it up only while waiting.
    LibraryLock();
    // Called without the GIL (around a blocking operation).
    struct WithoutGil {};
    explicit LibraryLock(WithoutGil);

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Raises the exception class nym.<class_name> (from nym._errors) for a
// failed operation: Error(operation, key, status, message, internal), and
// for the remote exceptions with the exception's name before them.
[[noreturn]] void raise_error(const char *class_name, const std::string &operation, const LastError &error);
[[noreturn]] void raise_remote(const char *class_name, const std::string &operation, const std::string &name,
                               const LastError &error);

// A text argument that must not hold a NUL byte (names, destinations).
std::string checked_text(const py::handle &value, const char *what);

}  // namespace nym::python
