// A caller's connection for Python: opened from a destination or from the
// library's connection options, calls with parameters and tables, closed
// explicitly, at the end of a with block, or when the object goes.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    static std::shared_ptr<Connection> open_destination(const py::handle &destination);
    static std::shared_ptr<Connection> open_with_options(const py::iterable &options,
                                                         const ConnectionDefaults &defaults);

    Reply call(const py::handle &function, const py::handle &exports, const py::handle &imports,
               const py::handle &tables);
    void close();
    ConnectionHandle handle() const { return handle_; }

private:
    void check_open() const;

    ConnectionHandle handle_ = 0;
    // A connection serves one thread at a time; a thread waits here
    // without the GIL.
    std::mutex use_;
};

void bind_connection(py::module_ &module);

}  // namespace nym::python
