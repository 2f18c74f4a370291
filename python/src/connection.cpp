// The caller's side: opening a connection, calls, closing.
#include "connection.h"

#include <string>
#include <vector>

#include "docs.h"
#include "library.h"
#include "lists.h"
#include "operations.h"

namespace nym::python {
namespace {

// Exception classes of nym._errors by the result of NymCallReceive.
const char *call_error_class(std::int32_t result) {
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

Connection::Connection(ConnectionHandle handle) : handle_(handle) {}

Connection::~Connection() {
    close();
}

std::shared_ptr<Connection> Connection::open_destination(const py::handle &destination) {
    const std::string name = checked_text(destination, "a destination");
    ConnectionHandle handle = 0;
    LastError error;
    {
        const WithoutGil without_gil;
        handle = python::open_destination(name.c_str());
        if (handle == 0) error = last_error();
    }
    if (handle == 0) raise_error("Error", "NymOpen", error);
    return std::make_shared<Connection>(handle);
}

std::shared_ptr<Connection> Connection::open_with_options(const py::iterable &options,
                                                          const ConnectionDefaults &defaults) {
    // The vector that NymConnArgv reads: a program name, then the options.
    std::vector<std::string> texts{"nym"};
    for (const py::handle option : options) texts.push_back(checked_text(option, "a connection option"));
    std::vector<char *> argv;
    for (std::string &text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    ConnectionOptions connection{};
    ConnectionSubrecord2 sub2{};
    ConnectionSubrecord4 sub4{};
    connection.mode = NYM_MODE_DESTINATION;
    auto given = [](const std::optional<std::string> &value) { return value ? value->c_str() : nullptr; };
    connection.client = given(defaults.client);
    connection.user = given(defaults.user);
    connection.password = given(defaults.password);
    connection.language = given(defaults.language);
    ConnectionHandle handle = 0;
    LastError error;
    const char *operation = "NymConnArgv";
    {
        const WithoutGil without_gil;
        if (NymConnArgv(argv.data(), &connection, &sub2, &sub4) != 0) {
            error = last_error();
        } else if (argv[1] == nullptr) {
            operation = "NymOpen";
            handle = NymOpen(&connection);
            if (handle == 0) error = last_error();
        }
    }
    if (handle == 0 && argv[1] != nullptr && error.key.empty())
        throw py::value_error("not a connection option: " + std::string(argv[1]));
    if (handle == 0) raise_error("Error", operation, error);
    return std::make_shared<Connection>(handle);
}

void Connection::check_open() const {
    if (handle_ == 0) throw py::value_error("the connection is closed");
}

Reply Connection::call(const py::handle &function, const py::handle &exports, const py::handle &imports,
                       const py::handle &tables) {
    check_open();
    std::int32_t name_length = 0;
    const char *name = entry_name(function, name_length);
    SentParameters sent(exports, "exports");
    ReceivedParameters received(imports, "imports");
    CallTables call_tables(tables, true, "tables");
    std::int32_t result = 0;
    std::string exception;
    LastError error;
    {
        const WithoutGil without_gil;
        const std::lock_guard one_thread(use_);
        const char *raised = nullptr;
        result =
            NymCallReceive(handle_, name, sent.entries(), received.entries(), call_tables.entries(), &raised);
        if (result != NYM_CALL_OK) {
            error = last_error();
            if (raised != nullptr) exception = raised;
        }
    }
    if (result == NYM_CALL_EXCEPTION || result == NYM_CALL_SYSTEM_EXCEPTION)
        raise_remote(call_error_class(result), "NymCallReceive", exception, error);
    if (result != NYM_CALL_OK) raise_error(call_error_class(result), "NymCallReceive", error);
    return Reply(received.values(), call_tables.tables());
}

void Connection::close() {
    if (handle_ == 0) return;
    const ConnectionHandle handle = handle_;
    handle_ = 0;
    const WithoutGil without_gil;
    const std::lock_guard one_thread(use_);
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
             py::arg("exports") = py::none(), py::arg("imports") = py::none(), py::arg("tables") = py::none())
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
                return false;
            },
            docs::kExit);
}

}  // namespace nym::python
