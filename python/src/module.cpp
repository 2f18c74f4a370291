// nym._nym: the compiled part of the Python module nym.
#include <pybind11/pybind11.h>

#include "connection.h"
#include "docs.h"
#include "library.h"
#include "operations.h"
#include "reply.h"
#include "serving.h"
#include "tables.h"
#include "waiting.h"

PYBIND11_MODULE(_nym, module) {
    namespace docs = nym::python::docs;
    // Every docstring begins with its signature in Python's types (docs.h):
    // pybind11's own would name C++ types ("handle").
    pybind11::options options;
    options.disable_function_signatures();
    module.doc() = docs::kModule;
    nym::python::bind_tables(module);
    nym::python::bind_reply(module);
    nym::python::bind_connection(module);
    nym::python::bind_serving(module);
    nym::python::bind_waiting(module);
    module.def(
        "library_version", [] { return std::string(nym::python::library_version()); }, docs::kLibraryVersion);
    // From the interpreter's exit functions on, only daemon threads run:
    // they take the GIL no more (library.h, WithoutGil).
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { nym::python::mark_interpreter_ending(); }));
}
