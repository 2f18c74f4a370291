// nym.Reply as a read-only mapping of the received parameters, with the
// tables of the call beside them.
#include "reply.h"

#include "connection.h"
#include "docs.h"

namespace nym::python {

void bind_reply(py::module_ &module) {
    py::class_<Reply>(module, "Reply", docs::kReply)
        .def_readonly("parameters", &Reply::parameters, docs::kReplyParameters)
        .def_readonly("tables", &Reply::tables, docs::kReplyTables)
        .def(
            "__getitem__",
            [](const Reply &reply, const py::object &name) -> py::object {
                // The lookup gives a borrowed reference, so a hit takes its own before it goes to
                // Python. Null means either an absent name or a failed lookup, such as an
                // unhashable list as name; PyErr_Occurred tells them apart, and the failure goes
                // out as its own exception.
                PyObject *value = PyDict_GetItemWithError(reply.parameters.ptr(), name.ptr());
                if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
                if (PyErr_Occurred()) throw py::error_already_set();
                // The KeyError carries the name object itself, so its type stays visible: a str
                // name does not find a bytes key of the same letters.
                PyErr_SetObject(PyExc_KeyError, name.ptr());
                throw py::error_already_set();
            },
            docs::kReplyGetItem, py::arg("name"))
        .def(
            "__contains__",
            [](const Reply &reply, const py::object &name) {
                // The answer is 1, 0 or -1; -1 has an exception set, and without the check an
                // unhashable name would pass for an absent one.
                const int found = PyDict_Contains(reply.parameters.ptr(), name.ptr());
                if (found < 0) throw py::error_already_set();
                return found == 1;
            },
            docs::kReplyContains, py::arg("name"))
        .def(
            "__len__", [](const Reply &reply) { return reply.parameters.size(); }, docs::kReplyLen)
        .def(
            "__iter__", [](const Reply &reply) { return py::iter(reply.parameters); }, docs::kReplyIter)
        .def(
            "get",
            [](const Reply &reply, const py::object &name, const py::object &fallback) {
                // Same lookup as in __getitem__, but an absent name gives the fallback. An
                // unhashable name still raises.
                PyObject *value = PyDict_GetItemWithError(reply.parameters.ptr(), name.ptr());
                if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
                if (PyErr_Occurred()) throw py::error_already_set();
                return fallback;
            },
            docs::kReplyGet, py::arg("name"), py::arg("default") = py::none())
        .def(
            "keys", [](const Reply &reply) { return reply.parameters.attr("keys")(); }, docs::kReplyKeys)
        .def(
            "values", [](const Reply &reply) { return reply.parameters.attr("values")(); },
            docs::kReplyValues)
        .def(
            "items", [](const Reply &reply) { return reply.parameters.attr("items")(); }, docs::kReplyItems)
        .def("__eq__",
             [](const Reply &reply, const py::object &other) -> py::object {
                 // Two replies are equal when both parameters and tables are. Against a plain dict
                 // only the parameters count, so a reply that has tables can still equal a dict.
                 if (py::isinstance<Reply>(other)) {
                     const Reply &o = other.cast<const Reply &>();
                     return py::bool_(reply.parameters.equal(o.parameters) && reply.tables.equal(o.tables));
                 }
                 if (PyDict_Check(other.ptr())) return py::bool_(reply.parameters.equal(other));
                 // Lets Python try the other operand's comparison before it settles on unequal,
                 // where false would end the matter here.
                 return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             })
        .def("__repr__", [](const Reply &reply) {
            return "<nym.Reply parameters " + py::repr(reply.parameters).cast<std::string>() + " tables " +
                   py::repr(reply.tables).cast<std::string>() + ">";
        });
}

}  // namespace nym::python
