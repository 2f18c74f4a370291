// What the Python module needs around libnym32 itself: the last-error
// record as Python exceptions, and text arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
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
// on the thread of the failed operation; message and internal whole, not
// cut to the record's fields (NymLastErrorText).
LastError last_error();

// Raises the exception class nym.<class_name> (from nym._errors) for a
// failed operation: Error(operation, key, status, message, internal), and
// for the remote exceptions with the exception's name before them.
py::object error_object(const char *class_name, const std::string &operation, const LastError &error);
[[noreturn]] void raise_error(const char *class_name, const std::string &operation, const LastError &error);
[[noreturn]] void raise_remote(const char *class_name, const std::string &operation, const std::string &name,
                               const LastError &error);

// Gives up the GIL for a wait in the library, and takes it back after.
// A daemon thread that comes back while the interpreter is ending (the
// process exits while it waits) never takes the GIL again: it stays
// parked until the process is gone, instead of being ended by the
// interpreter in the middle of C++ code. The thread that ends the
// interpreter (closing the connections it collects) goes on.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() noexcept(false);
    WithoutGil(const WithoutGil &) = delete;
    WithoutGil &operator=(const WithoutGil &) = delete;

private:
    PyThreadState *state_;
};

// Whether the interpreter is ending: its exit functions have run (the
// module registers one) or it is finalizing. Only daemon threads run then.
bool interpreter_ending();
// Marks the interpreter as ending, from the module's exit function.
void mark_interpreter_ending();
// Never returns: a daemon thread of an ending process waits for its end.
[[noreturn]] void park_until_exit();

// The longest prefix of data, at most limit bytes, that does not end in
// the middle of a UTF-8 sequence.
std::size_t utf8_prefix(const char *data, std::size_t length, std::size_t limit);

// A width argument (of a table, a parameter to receive): an int from 1 to
// 2147483647, else TypeError or ValueError naming what.
std::int32_t width_argument(const py::handle &value, const std::string &what);

// A text argument that must not hold a NUL byte (names, destinations).
std::string checked_text(const py::handle &value, const char *what);
// Any object as UTF-8 bytes: bytes as they are, anything else as its str,
// with surrogate escapes turned back into the bytes they stand for.
std::string utf8_text(const py::handle &value);

}  // namespace nym::python
