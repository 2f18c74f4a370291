// What may end the library's wait on a thread that has given up the GIL:
// a Python signal handler that raises (on the main thread, where Python
// runs them), the end of a timeout given in Python, or a server's stop
// flag. The library asks the thread's wait check (NymSetWaitCheck) every
// kCheckIntervalMs while it waits, and only while a WaitScope that needs it
// lives: a wait on any other thread costs nothing more.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "nym.h"

namespace nym::python {

namespace py = pybind11;

// How often a waiting main thread runs Python's signal handlers: well within
// the 100 ms in which Ctrl-C ends a wait.
inline constexpr int kCheckIntervalMs = 50;

// Server.stop()'s flag, seen by a registration that is trying again.
class StopFlag {
public:
    void set() { set_ = true; }
    void clear() { set_ = false; }
    bool is_set() const { return set_; }

private:
    std::atomic<bool> set_{false};
};

// A timeout argument in seconds (None: none) as milliseconds, 1 to
// 3600000; TypeError or ValueError otherwise.
std::optional<std::int32_t> timeout_milliseconds(const py::handle &timeout);

// Made and destroyed with the GIL held, around a block that gives it up and
// waits in the library.
class WaitScope {
public:
    explicit WaitScope(std::optional<std::int32_t> timeout_ms = std::nullopt, const StopFlag *stop = nullptr);
    ~WaitScope();
    WaitScope(const WaitScope &) = delete;
    WaitScope &operator=(const WaitScope &) = delete;

    // A signal handler raised during the wait: its exception waits here.
    bool interrupted() const { return type_ != nullptr; }
    bool timed_out() const { return timed_out_; }
    bool stopped() const { return stopped_; }
    // Raises what a signal handler raised during the wait, if anything.
    void raise_pending();

    // True while this thread runs Python's signal handlers from inside a
    // wait of the library: what they do to a connection that is waiting
    // must wait until the wait is over.
    static bool in_check();

private:
    static std::int32_t check(void *context);
    void install() const;

    bool installed_ = false;
    bool signals_ = false;
    bool limited_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    int interval_ms_ = kCheckIntervalMs;
    const StopFlag *stop_ = nullptr;
    bool timed_out_ = false;
    bool stopped_ = false;
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
    WaitScope *outer_ = nullptr;
};

void bind_waiting(py::module_ &module);

}  // namespace nym::python
