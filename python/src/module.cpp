// nym._nym: the compiled part of the Python module nym.
#include <pybind11/pybind11.h>

#include "connection.h"
#include "operations.h"
#include "serving.h"
#include "tables.h"
#include "waiting.h"

PYBIND11_MODULE(_nym, module) {
    module.doc() = "Remote function calls through libnym32 (compiled part of the module nym).";
    nym::python::bind_tables(module);
    nym::python::bind_connection(module);
    nym::python::bind_serving(module);
    nym::python::bind_waiting(module);
    module.def("library_version", [] { return std::string(nym::python::library_version()); });
}
