// The server's side: registration, installed functions that run Python
// handlers, dispatching, and what a handler does with its call.
#include "serving.h"

#include <cxxabi.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "docs.h"
#include "library.h"
#include "lists.h"
#include "operations.h"

namespace nym::python {
namespace {

// Installed functions: name -> (handler, documentation). Held for the life
// of the process, as the library keeps the installation.
py::dict &handlers() {
    // Allocated and never freed on purpose: a static dict would be destroyed at process exit, when
    // the interpreter may already be gone.
    static auto *table = new py::dict();
    return *table;
}

// What the library calls for each installed name; kept for the life of
// the process, as the library keeps the installation.
const InstalledFunction *installed_function(const std::string &name, HandlerEntry entry) {
    static auto *installed = new std::map<std::string, InstalledFunction>();
    // Map nodes do not move, so the record and the key's c_str() stay valid while other names are
    // added. Installing a name again finds the existing record and returns the same pointer.
    const auto it = installed->try_emplace(name, InstalledFunction{nullptr, entry}).first;
    it->second.name = it->first.c_str();
    return &it->second;
}

// A BaseException that is not an Exception (KeyboardInterrupt, SystemExit)
// raised in a handler: the call is aborted and the exception raised again
// once NymDispatch has returned, on the thread that dispatched. By handle:
// several threads may dispatch at once.
py::dict &pending_exits() {
    static auto *pending = new py::dict();
    return *pending;
}

// The open server connections by handle, for the handlers that run on
// them. Used with the GIL held.
std::unordered_map<ConnectionHandle, ServerConnection *> &open_servers() {
    static auto *servers = new std::unordered_map<ConnectionHandle, ServerConnection *>();
    return *servers;
}

// The most bytes of a message that travel with an answer; a longer one is
// cut here, at a character boundary, rather than by the library.
constexpr std::size_t kMaxMessageBytes = 4096;

std::string message_text(const py::handle &text) {
    std::string message = utf8_text(text);
    message.resize(utf8_prefix(message.data(), message.size(), kMaxMessageBytes));
    return message;
}

// What an exception out of a handler makes of the call: a named exception
// for nym.Raise, a failure for any other Exception (its traceback goes to
// the log, its type and message to the caller), an abort for the rest.
std::int32_t answer_exception(ConnectionHandle handle, const char *function, py::error_already_set &error) {
    const py::module_ errors = py::module_::import("nym._errors");
    if (error.matches(errors.attr("Raise"))) {
        const std::string name = utf8_text(error.value().attr("name"));
        const std::string message = message_text(error.value().attr("message"));
        return raise_in_handler(handle, name.c_str(), message.c_str());
    }
    if (error.matches(PyExc_Exception)) {
        const py::object reported =
            errors.attr("report_handler_failure")(function, error.type(), error.value(), error.trace());
        const std::string message = message_text(reported);
        return fail_in_handler(handle, message.c_str());
    }
    pending_exits()[py::int_(handle)] = error.value();
    NymAbort(handle, "the server is stopping");
    return 1;
}

// The call ends with the handler, whichever way it leaves; while it runs,
// Server.stop() leaves its connection alone.
struct CallEnd {
    std::shared_ptr<Call> call;
    ServerConnection *server;
    ~CallEnd() {
        call->end();
        if (server != nullptr) server->set_in_handler(false);
    }
};

ServerConnection *server_of(ConnectionHandle handle) {
    const auto it = open_servers().find(handle);
    return it != open_servers().end() ? it->second : nullptr;
}

std::int32_t run_python_handler(ConnectionHandle handle, const char *function) {
    const py::object handler = handlers().attr("get")(function);
    if (handler.is_none()) return 1;
    ServerConnection *server = server_of(handle);
    if (server != nullptr) server->set_in_handler(true);
    const CallEnd end{std::make_shared<Call>(handle, function), server};
    try {
        const py::object returned = handler(end.call);
        if (!returned.is_none() && !end.call->replied()) end.call->reply(returned, py::none());
        return 0;
    } catch (py::error_already_set &error) {
        return answer_exception(handle, function, error);
    }
}

// Entered from NymDispatch: nothing may go back into the library but a
// result, or the unwinding of a thread that the interpreter ends.
std::int32_t run_handler(ConnectionHandle handle, const char *function) {
    // A call that comes while the interpreter ends finds no Python to run.
    if (interpreter_ending()) return 1;
    const py::gil_scoped_acquire with_gil;
    try {
        return run_python_handler(handle, function);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &error) {
        error.discard_as_unraisable(function);
    } catch (const std::exception &error) {
        PySys_WriteStderr("nym: handler of %s failed: %s\n", function, error.what());
    } catch (...) {
        PySys_WriteStderr("nym: handler of %s failed\n", function);
    }
    return 1;
}

}  // namespace

// The scope is shared with the tables that receive() hands out, so end() changes one flag that
// they all refer to.
Call::Call(ConnectionHandle handle, std::string function)
    : handle_(handle), function_(std::move(function)), scope_(std::make_shared<CallScope>()) {}

void Call::check_open() const {
    if (!scope_->open) throw py::value_error("the call of " + function_ + " has ended");
}

Reply Call::receive(const py::handle &parameters, const py::handle &tables) {
    check_open();
    ReceivedParameters received(parameters);
    // Names only: the library gives each its received table.
    std::vector<TableEntry> entries;
    std::vector<py::object> names;
    if (!tables.is_none()) {
        if (PyUnicode_Check(tables.ptr()) || PyBytes_Check(tables.ptr()) ||
            !py::isinstance<py::iterable>(tables)) {
            throw py::type_error(std::string("tables must be an iterable of names, not ") +
                                 Py_TYPE(tables.ptr())->tp_name);
        }
        for (const py::handle name : tables) {
            TableEntry entry{};
            entry.name = entry_name(name, entry.name_length);
            entry.type = NYM_TYPE_CHAR;
            entries.push_back(entry);
            names.push_back(py::reinterpret_borrow<py::object>(name));
        }
    }
    entries.push_back(TableEntry{});
    LastError error;
    if (NymGetData(handle_, received.entries(), entries.data()) != 0) {
        error = last_error();
        raise_error("Error", "NymGetData", error);
    }
    py::dict received_tables;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (entries[i].handle == 0) {
            received_tables[names[i]] = py::none();
        } else {
            received_tables[names[i]] =
                std::make_shared<CallTable>(entries[i].handle, py::str(names[i]).cast<std::string>(), scope_);
        }
    }
    return Reply(received.values(), received_tables);
}

void Call::reply(const py::handle &parameters, const py::handle &tables) {
    check_open();
    SentParameters sent(parameters);
    CallTables reply_tables(tables, false);
    std::int32_t result = 0;
    LastError error;
    WaitScope waiting;
    {
        const WithoutGil without_gil;
        result = NymSendData(handle_, sent.entries(), reply_tables.entries());
        if (result != 0) error = last_error();
    }
    replied_ = true;
    waiting.raise_pending();
    if (result != 0) raise_error("Error", "NymSendData", error);
}

void Call::end() {
    scope_->open = false;
}

ServerConnection::ServerConnection(ConnectionHandle handle) : handle_(handle) {
    open_servers()[handle] = this;
}

ServerConnection::~ServerConnection() {
    close();
}

std::shared_ptr<ServerConnection> ServerConnection::accept(const py::iterable &options, bool lenient,
                                                           const StopFlag *stop) {
    std::vector<std::string> texts{"nym"};
    for (const py::handle option : options) texts.push_back(checked_text(option, "a registration option"));
    std::vector<char *> argv;
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    ConnectionHandle handle = 0;
    LastError error;
    WaitScope waiting(std::nullopt, stop);
    {
        const WithoutGil without_gil;
        handle = lenient ? accept_lenient(argv.data()) : NymAccept(argv.data());
        if (handle == 0) error = last_error();
    }
    if (handle == 0) {
        waiting.raise_pending();
        raise_error("Error", "NymAccept", error);
    }
    auto connection = std::make_shared<ServerConnection>(handle);
    waiting.raise_pending();
    return connection;
}

py::object ServerConnection::dispatch() {
    if (handle_ == 0) throw py::value_error("the connection is closed");
    check_not_waiting(user_);
    std::int32_t result = 0;
    LastError error;
    bool closed = false;
    const ConnectionHandle handle = handle_;
    WaitScope waiting;
    {
        const WithoutGil without_gil;
        const InUse one_thread(use_, user_);
        result = NymDispatch(handle);
        if (result != 0) error = last_error();
        // Ctrl-C while waiting for a call: the connection ends with it.
        closed = close_pending_ || (result != 0 && waiting.interrupted());
        if (closed) {
            NymClose(handle);
            close_pending_ = false;
        }
    }
    if (closed) {
        open_servers().erase(handle);
        handle_ = 0;
    }
    waiting.raise_pending();
    const py::int_ key(handle);
    if (pending_exits().contains(key)) {
        const py::object exit = pending_exits()[key];
        PyDict_DelItem(pending_exits().ptr(), key.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exit.ptr())), exit.ptr());
        throw py::error_already_set();
    }
    if (result == 0) return py::none();
    // Why the connection ended, as an exception object the caller may raise.
    return error_object("Error", "NymDispatch", error);
}

void ServerConnection::abort(const std::string &text) {
    if (handle_ == 0) return;
    const WithoutGil without_gil;
    const InUse one_thread(use_, user_);
    NymAbort(handle_, text.c_str());
}

void ServerConnection::close() {
    if (handle_ == 0) return;
    if (WaitScope::in_check() && user_ == std::this_thread::get_id()) {
        // A signal handler inside this connection's wait: the wait ends
        // now, and dispatch() closes the connection as it returns.
        NymCancel(handle_);
        close_pending_ = true;
        return;
    }
    const ConnectionHandle handle = handle_;
    handle_ = 0;
    open_servers().erase(handle);
    const WithoutGil without_gil;
    const InUse one_thread(use_, user_);
    NymClose(handle);
}

void ServerConnection::stop() {
    if (handle_ != 0 && !in_handler_) NymCancel(handle_);
}

void install(const std::string &name, const py::object &handler, const std::string &documentation) {
    // The library gets the name as a terminated string, and a NUL would install it under a
    // shortened name.
    if (name.empty() || name.find('\0') != std::string::npos)
        throw py::value_error("a function name must not be empty nor contain NUL");
    if (documentation.find('\0') != std::string::npos)
        throw py::value_error("documentation must not contain NUL");
    // Stored before the library learns the name, so a call arriving right after installation finds
    // its handler. The key is a str, as is the one run_python_handler looks up.
    handlers()[py::str(name)] = handler;
    if (install_function(installed_function(name, run_handler), documentation.c_str()) != 0)
        raise_error("Error", "NymInstallFunction", last_error());
}

void bind_serving(py::module_ &module) {
    py::class_<Call, std::shared_ptr<Call>>(module, "Call", docs::kCall)
        .def_property_readonly("function", &Call::function, docs::kCallFunction)
        .def_property_readonly("handle", &Call::handle, docs::kCallHandle)
        .def("receive", &Call::receive, docs::kCallReceive, py::arg("parameters") = py::none(),
             py::arg("tables") = py::none())
        .def("reply", &Call::reply, docs::kCallReply, py::arg("parameters") = py::none(),
             py::arg("tables") = py::none())
        .def_property_readonly("replied", &Call::replied, docs::kCallReplied);

    py::class_<ServerConnection, std::shared_ptr<ServerConnection>>(module, "ServerConnection",
                                                                    docs::kServerConnection)
        .def_static("_accept", &ServerConnection::accept, docs::kServerAccept, py::arg("options"),
                    py::arg("lenient"), py::arg("stop") = nullptr)
        .def("dispatch", &ServerConnection::dispatch, docs::kServerDispatch)
        .def("_stop", &ServerConnection::stop, docs::kServerStop)
        .def("abort", &ServerConnection::abort, docs::kServerAbort, py::arg("text"))
        .def("close", &ServerConnection::close, docs::kServerClose)
        .def_property_readonly("handle", &ServerConnection::handle, docs::kServerHandle)
        .def(
            "__enter__", [](const std::shared_ptr<ServerConnection> &self) { return self; }, docs::kEnter)
        .def(
            "__exit__",
            [](ServerConnection &c, const py::args &) {
                c.close();
                return false;
            },
            docs::kExit);

    module.def("_install", &install);
}

}  // namespace nym::python
