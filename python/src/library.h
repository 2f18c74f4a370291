// What the Python module needs around libnym32 itself: the last-error
// record as Python exceptions, and text arguments.
#pragma once

#include <pybind11/pybind11.h>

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

// This thread's last-error record (the library keeps one per thread), read
// on the thread of the failed operation.
LastError last_error();

// Raises the exception class nym.<class_name> (from nym._errors) for a
// failed operation: Error(operation, key, status, message, internal), and
// for the remote exceptions with the exception's name before them.
py::object error_object(const char *class_name, const std::string &operation, const LastError &error);
[[noreturn]] void raise_error(const char *class_name, const std::string &operation, const LastError &error);
[[noreturn]] void raise_remote(const char *class_name, const std::string &operation, const std::string &name,
                               const LastError &error);

// A text argument that must not hold a NUL byte (names, destinations).
std::string checked_text(const py::handle &value, const char *what);
// Any object as UTF-8 bytes: bytes as they are, anything else as its str,
// with surrogate escapes turned back into the bytes they stand for.
std::string utf8_text(const py::handle &value);

}  // namespace nym::python
