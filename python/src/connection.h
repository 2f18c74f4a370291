// A caller's connection for Python: opened from a destination or from the
// library's connection options, calls with parameters and tables, closed
// explicitly, at the end of a with block, or when the object goes.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nym.h"

namespace nym::python {

namespace py = pybind11;

// What a call gave back: the received parameters (name -> bytes) and the
// tables of the call (name -> table object, holding the reply's lines).
struct Reply {
    Reply(py::dict parameters, py::dict tables);
    py::dict parameters;
    py::dict tables;
};

// Logon values for an open from connection options; an option in the
// vector overrides them. None given: none passed, as NymOpenDestination.
struct ConnectionDefaults {
    std::optional<std::string> client;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> language;
};

class Connection {
public:
    explicit Connection(ConnectionHandle handle);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // timeout: seconds (None: the library's own limits only); past it the
    // open fails with nym.Timeout.
    static std::shared_ptr<Connection> open_destination(const py::handle &destination,
                                                        const py::handle &timeout);
    static std::shared_ptr<Connection> open_with_options(const py::iterable &options,
                                                         const ConnectionDefaults &defaults,
                                                         const py::handle &timeout);

    // timeout: seconds for this call (None: the connection's own); past it
    // the call fails with nym.Timeout and the connection is closed.
    Reply call(const py::handle &function, const py::handle &exports, const py::handle &imports,
               const py::handle &tables, const py::handle &timeout);
    void close();
    ConnectionHandle handle() const { return handle_; }

private:
    void check_open() const;
    // Closes the handle while the calling thread holds use_.
    void close_in_use();

    ConnectionHandle handle_ = 0;
    // A connection serves one thread at a time; a thread waits here
    // without the GIL. user_ is that thread, while it holds use_.
    std::mutex use_;
    std::atomic<std::thread::id> user_{};
    // Set by close() from a signal handler that runs inside this
    // connection's wait: the connection is closed once the wait is over.
    bool close_pending_ = false;
};

// Holds a connection's lock (taken without the GIL) and tells which
// thread holds it.
template <class Mutex>
class InUse {
public:
    InUse(Mutex &mutex, std::atomic<std::thread::id> &user)
        : lock_(mutex), user_(user), before_(user.exchange(std::this_thread::get_id())) {}
    ~InUse() { user_ = before_; }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;

private:
    std::lock_guard<Mutex> lock_;
    std::atomic<std::thread::id> &user_;
    std::thread::id before_;
};

// Refuses an operation that a signal handler, run inside a wait of the
// library on this thread, starts on the connection that waits: it would
// wait for itself.
void check_not_waiting(const std::atomic<std::thread::id> &user);

void bind_connection(py::module_ &module);

}  // namespace nym::python
