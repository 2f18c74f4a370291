// A server in Python: a registered connection that dispatches calls to
// installed Python handlers, and the call a handler receives.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connection.h"
#include "nym.h"
#include "tables.h"
#include "waiting.h"

namespace nym::python {

namespace py = pybind11;

// One served call, handed to the handler. Usable only while the handler
// runs; its tables are the library's until then.
class Call {
public:
    Call(ConnectionHandle handle, std::string function);

    const std::string &function() const { return function_; }
    ConnectionHandle handle() const { return handle_; }
    bool replied() const { return replied_; }
    // NymGetData: parameters name -> buffer width, tables by name. Gives the
    // values (name -> bytes) and the tables (name -> CallTable, or None
    // when the caller sent none of that name).
    Reply receive(const py::handle &parameters, const py::handle &tables);
    // NymSendData: parameters name -> value, tables name -> Table or CallTable.
    void reply(const py::handle &parameters, const py::handle &tables);
    void end();

private:
    void check_open() const;

    ConnectionHandle handle_;
    std::string function_;
    std::shared_ptr<CallScope> scope_;
    bool replied_ = false;
};

class ServerConnection {
public:
    explicit ServerConnection(ConnectionHandle handle);
    ~ServerConnection();
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    // NymAccept (or the lenient registration) with options after a program
    // name. stop, when given, ends a registration that is trying again
    // once it is set (nym.Error with key NYM_ERROR_CANCELLED).
    static std::shared_ptr<ServerConnection> accept(const py::iterable &options, bool lenient,
                                                    const StopFlag *stop);
    // Serves one call: None when the connection goes on, else an nym.Error
    // saying why it ended.
    py::object dispatch();
    void abort(const std::string &text);
    void close();
    // Server.stop(): a dispatch() waiting for a call ends at once (the
    // connection ends); one whose handler runs answers that call first.
    // From any thread, the GIL held.
    void stop();
    ConnectionHandle handle() const { return handle_; }
    // Set while a handler runs on this connection (the GIL held).
    void set_in_handler(bool running) { in_handler_ = running; }

private:
    ConnectionHandle handle_ = 0;
    // One thread at a time, waiting without the GIL; recursive, for a
    // handler that aborts its own connection inside dispatch(). user_ is
    // that thread while it holds use_.
    std::recursive_mutex use_;
    std::atomic<std::thread::id> user_{};
    bool in_handler_ = false;
    // Set by close() from a signal handler inside this connection's wait.
    bool close_pending_ = false;
};

// Installs name with the Python handler, called with a Call.
void install(const std::string &name, const py::object &handler, const std::string &documentation);

void bind_serving(py::module_ &module);

}  // namespace nym::python
