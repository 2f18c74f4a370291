// Parameter and table lists built from Python mappings for one library
// operation. A list keeps a reference to every object whose bytes it points
// at, so the bytes stay put while the operation runs without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "nym.h"
#include "tables.h"

namespace nym::python {

namespace py = pybind11;

// Parameters sent: name -> str, bytes or a bytes-like object.
class SentParameters {
public:
    // what names the argument in errors ("exports", "parameters").
    explicit SentParameters(const py::handle &mapping, const char *what = "parameters");
    ~SentParameters();
    SentParameters(const SentParameters &) = delete;
    SentParameters &operator=(const SentParameters &) = delete;
    ParameterEntry *entries() { return entries_.data(); }

private:
    std::vector<ParameterEntry> entries_;
    std::vector<py::object> kept_;
    std::vector<Py_buffer> buffers_;
    const char *what_;
};

// Parameters received: name -> width of the buffer (1 or more). Each
// buffer is a bytes object of that width, blank at first, that the library
// fills.
class ReceivedParameters {
public:
    explicit ReceivedParameters(const py::handle &mapping, const char *what = "parameters");
    ParameterEntry *entries() { return entries_.data(); }
    // name -> bytes, the values as the library left them.
    py::dict values() const;

private:
    std::vector<ParameterEntry> entries_;
    std::vector<py::object> names_;
    std::vector<py::bytes> values_;
};

// Tables of a call: name -> Table, CallTable, or a width (a new empty
// Table that receives the reply's lines). Tables are marked in use until
// the list goes.
class CallTables {
public:
    // receives: the reply's lines will replace the tables' lines (and a
    // width makes a new table). what names the argument in errors.
    CallTables(const py::handle &mapping, bool receives, const char *what = "tables");
    ~CallTables();
    CallTables(const CallTables &) = delete;
    CallTables &operator=(const CallTables &) = delete;
    TableEntry *entries() { return entries_.data(); }
    // name -> the table object of each entry.
    py::dict tables() const;

private:
    std::vector<TableEntry> entries_;
    std::vector<py::object> names_;
    std::vector<py::object> objects_;
    std::vector<std::shared_ptr<Table>> used_;
};

// A name of a list entry: str or bytes, without NUL, not empty. Gives the
// pointer and length the entry holds; the object keeps them.
const char *entry_name(const py::handle &name, std::int32_t &length);

}  // namespace nym::python
