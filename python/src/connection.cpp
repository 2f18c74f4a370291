// The caller's side: opening a connection, calls, closing.
#include "connection.h"

#include <string>
#include <vector>

#include "docs.h"
#include "library.h"
#include "lists.h"
#include "operations.h"
#include "waiting.h"

namespace nym::python {
namespace {

// Exception classes of nym._errors by the result of NymCallReceive.
const char *call_error_class(std::int32_t result) {
    // call() uses the first two names with raise_remote, which also gets the exception name;
    // CallError covers the remaining failures except a timeout.
    switch (result) {
        case NYM_CALL_EXCEPTION:
            return "RemoteError";
        case NYM_CALL_SYSTEM_EXCEPTION:
            return "RemoteSystemError";
        default:
            return "CallError";
    }
}

}  // namespace

Reply::Reply(py::dict parameters_, py::dict tables_)
    : parameters(std::move(parameters_)), tables(std::move(tables_)) {}

// Takes over an open handle, which close() or the destructor gives back. A handle_ of 0 means
// closed throughout the class.
Connection::Connection(ConnectionHandle handle) : handle_(handle) {}

Connection::~Connection() {
    close();
}

// The thread ID limits the refusal to a connection that this very thread is using; a signal
// handler may still call on another one.
void check_not_waiting(const std::atomic<std::thread::id> &user) {
    if (WaitScope::in_check() && user == std::this_thread::get_id())
        throw py::value_error(
            "the connection is waiting in the operation that this signal handler interrupted");
}

namespace {

// An open that failed: nym.Timeout when the timeout ended it, else
// nym.Error with the library's reason. A signal handler's exception comes
// first.
[[noreturn]] void raise_open_failure(WaitScope &waiting, const char *operation, const LastError &error,
                                     std::optional<std::int32_t> timeout_ms) {
    waiting.raise_pending();
    // The wait scope ends a wait by cancelling it, so the library reports a cancellation and the
    // key is rewritten here. Both conditions count: an open that failed for another reason just as
    // the time ran out keeps that reason. With a timeout of 1500 the message reads "no connection
    // within 1500 ms (timeout)".
    if (waiting.timed_out() && error.key == "NYM_ERROR_CANCELLED") {
        LastError timed_out = error;
        timed_out.key = "NYM_ERROR_TIMEOUT";
        timed_out.message = "no connection within " + std::to_string(*timeout_ms) + " ms (timeout)";
        raise_error("Timeout", operation, timed_out);
    }
    // A time limit of the library itself also becomes Timeout, even when the caller gave none.
    raise_error(error.key == "NYM_ERROR_TIMEOUT" ? "Timeout" : "Error", operation, error);
}

}  // namespace

std::shared_ptr<Connection> Connection::open_destination(const py::handle &destination,
                                                         const py::handle &timeout) {
    // Arguments are converted while the GIL is held; the copy in name stays valid after it is
    // released.
    const std::string name = checked_text(destination, "a destination");
    const std::optional<std::int32_t> timeout_ms = timeout_milliseconds(timeout);
    ConnectionHandle handle = 0;
    LastError error;
    // Declared outside the block below, because its result is asked for after the GIL is back.
    WaitScope waiting(timeout_ms);
    {
        const WithoutGil without_gil;
        handle = python::open_destination(name.c_str());
        if (handle == 0) error = last_error();
    }
    if (handle == 0) raise_open_failure(waiting, "NymOpen", error, timeout_ms);
    auto connection = std::make_shared<Connection>(handle);
    // Ctrl-C as the open succeeded: the connection is closed as it goes.
    waiting.raise_pending();
    return connection;
}

std::shared_ptr<Connection> Connection::open_with_options(const py::iterable &options,
                                                          const ConnectionDefaults &defaults,
                                                          const py::handle &timeout) {
    // The vector that NymConnArgv reads: a program name, then the options.
    std::vector<std::string> texts{"nym"};
    for (const py::handle option : options) texts.push_back(checked_text(option, "a connection option"));
    std::vector<char *> argv;
    // Pointers are taken only once texts is complete: a later push_back could move the strings and
    // leave argv pointing at freed memory.
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::optional<std::int32_t> timeout_ms = timeout_milliseconds(timeout);

    ConnectionOptions connection{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    connection.mode = NYM_MODE_DESTINATION;
    // An option that is not set becomes a null pointer rather than an empty text. The parameter is
    // a reference, so the pointer leads into defaults itself and not into a temporary copy.
    auto given = [](const std::optional<std::string> &value) { return value ? value->c_str() : nullptr; };
    connection.client = given(defaults.client);
    connection.user = given(defaults.user);
    connection.password = given(defaults.password);
    connection.language = given(defaults.language);
    ConnectionHandle handle = 0;
    LastError error;
    // Names the step that failed in the exception; it changes to NymOpen once the options have
    // been read.
    const char *operation = "NymConnArgv";
    WaitScope waiting(timeout_ms);
    {
        const WithoutGil without_gil;
        // An entry still at argv[1] after a successful NymConnArgv counts as an unknown option,
        // and no open is tried.
        if (NymConnArgv(argv.data(), &connection, &sub2, &sub4) != 0) {
            error = last_error();
        } else if (argv[1] == nullptr) {
            operation = "NymOpen";
            handle = NymOpen(&connection);
            if (handle == 0) error = last_error();
        }
    }
    // The empty key tells a leftover option from a failure of NymConnArgv, which may leave entries
    // in argv too. If argv ends as "nym", "foo", null without an error, the ValueError names
    // "foo".
    if (handle == 0 && argv[1] != nullptr && error.key.empty())
        throw py::value_error("not a connection option: " + std::string(argv[1]));
    if (handle == 0) raise_open_failure(waiting, operation, error, timeout_ms);
    auto opened = std::make_shared<Connection>(handle);
    waiting.raise_pending();
    return opened;
}

void Connection::check_open() const {
    if (handle_ == 0) throw py::value_error("the connection is closed");
}

// For call(), which already holds the connection through InUse; close() would try to take it
// again. handle_ is left alone because the GIL is released here, and call() clears it afterwards.
void Connection::close_in_use() {
    NymClose(handle_);
    close_pending_ = false;
}

Reply Connection::call(const py::handle &function, const py::handle &exports, const py::handle &imports,
                       const py::handle &tables, const py::handle &timeout) {
    check_open();
    check_not_waiting(user_);
    std::int32_t name_length = 0;
    const char *name = entry_name(function, name_length);
    const std::optional<std::int32_t> timeout_ms = timeout_milliseconds(timeout);
    // These three read Python objects and so are built with the GIL held. They own the entries
    // that the library works on without it, and must outlive the call.
    SentParameters sent(exports, "exports");
    ReceivedParameters received(imports, "imports");
    CallTables call_tables(tables, true, "tables");
    std::int32_t result = 0;
    std::string exception;
    LastError error;
    bool closed = false;
    // No time limit here: the call's timeout goes to the library, which reports it as
    // NYM_ERROR_TIMEOUT.
    WaitScope waiting;
    {
        const WithoutGil without_gil;
        // Taken after the GIL is released: a thread queueing for the connection with the GIL held
        // would block the one that is using it. On leaving the block the connection is given up
        // first, then the GIL is taken again.
        const InUse one_thread(use_, user_);
        // The call's own timeout replaces the connection's for this call.
        const std::int32_t before = timeout_ms ? NymSetCallTimeout(handle_, *timeout_ms) : -1;
        const char *raised = nullptr;
        result =
            NymCallReceive(handle_, name, sent.entries(), received.entries(), call_tables.entries(), &raised);
        if (result != NYM_CALL_OK) {
            // Error and exception name are copied at once, since the calls below may replace the
            // error and NymClose frees the names.
            error = last_error();
            if (raised != nullptr) exception = raised;
        }
        // With a connection timeout of 30000 and a call timeout of 500, before is 30000 and is put
        // back here. It is -1 when the call had no timeout of its own, and nothing is restored.
        if (before >= 0) NymSetCallTimeout(handle_, before);
        // A call that timed out or was cancelled has ended the connection:
        // its handle goes too.
        closed = close_pending_ || error.key == "NYM_ERROR_TIMEOUT" || error.key == "NYM_ERROR_CANCELLED";
        // close_pending_ closes the connection even when the call itself succeeded; its reply is
        // still returned unless an exception is pending.
        if (closed) close_in_use();
    }
    // Cleared only with the GIL back, as Python code reads the handle under it.
    if (closed) handle_ = 0;
    // Follows the clean-up, so that an exception from a signal handler cannot leave a closed
    // handle behind.
    waiting.raise_pending();
    if (result == NYM_CALL_EXCEPTION || result == NYM_CALL_SYSTEM_EXCEPTION)
        raise_remote(call_error_class(result), "NymCallReceive", exception, error);
    // Tested before the general case, which would report a timeout as CallError.
    if (result != NYM_CALL_OK && error.key == "NYM_ERROR_TIMEOUT")
        raise_error("Timeout", "NymCallReceive", error);
    if (result != NYM_CALL_OK) raise_error(call_error_class(result), "NymCallReceive", error);
    return Reply(received.values(), call_tables.tables());
}

void Connection::close() {
    // Makes closing repeatable: close(), the end of a with block and the destructor may all come
    // here.
    if (handle_ == 0) return;
    // Waiting for InUse here would never end, because the operation that holds it is waiting for
    // this handler to return.
    if (WaitScope::in_check() && user_ == std::this_thread::get_id()) {
        // A signal handler inside this connection's wait: the wait ends
        // now, and the call closes the connection as it returns.
        NymCancel(handle_);
        close_pending_ = true;
        return;
    }
    // The handle is taken out while the GIL is still held, so another thread that calls close()
    // meanwhile finds 0 and does not close it twice. InUse then waits until a running call has
    // finished.
    const ConnectionHandle handle = handle_;
    handle_ = 0;
    const WithoutGil without_gil;
    const InUse one_thread(use_, user_);
    NymClose(handle);
}

void bind_connection(py::module_ &module) {
    py::class_<ConnectionDefaults>(module, "_ConnectionDefaults")
        .def(py::init<>())
        .def_readwrite("client", &ConnectionDefaults::client)
        .def_readwrite("user", &ConnectionDefaults::user)
        .def_readwrite("password", &ConnectionDefaults::password)
        .def_readwrite("language", &ConnectionDefaults::language);

    py::class_<Connection, std::shared_ptr<Connection>>(module, "Connection", docs::kConnection)
        .def_static("_open_destination", &Connection::open_destination)
        .def_static("_open_with_options", &Connection::open_with_options)
        .def("call", &Connection::call, docs::kConnectionCall, py::arg("function"),
             py::arg("exports") = py::none(), py::arg("imports") = py::none(), py::arg("tables") = py::none(),
             py::kw_only(), py::arg("timeout") = py::none())
        .def("close", &Connection::close, docs::kConnectionClose)
        .def_property_readonly("handle", &Connection::handle, docs::kConnectionHandle)
        .def_property_readonly(
            "closed", [](const Connection &c) { return c.handle() == 0; }, docs::kConnectionClosed)
        .def(
            "__enter__", [](const std::shared_ptr<Connection> &self) { return self; }, docs::kEnter)
        .def(
            "__exit__",
            [](Connection &c, const py::args &) {
                c.close();
                // False lets an exception raised in the with block continue to the caller.
                return false;
            },
            docs::kExit);
}

}  // namespace nym::python
