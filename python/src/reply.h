// The binding of nym.Reply (the struct is in connection.h).
#pragma once

#include <pybind11/pybind11.h>

namespace nym::python {

namespace py = pybind11;

void bind_reply(py::module_ &module);

}  // namespace nym::python
