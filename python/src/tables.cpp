/*
 * Moves bytes between Python objects and the line storage of library tables, and exposes both
 * table kinds to Python. Writing goes one line at a time: the library appends a line, and the full
 * width is then filled at the address it returned. Reading turns a Python index into a library
 * line number, or gathers the lines into one bytes object. A Table is guarded by a busy flag, set
 * by begin_use and cleared by end_use, and by a count of live line views; a CallTable is guarded
 * by the scope it shares with its call.
 */
#include "tables.h"

#include <cstring>
#include <limits>

#include "library.h"
#include "operations.h"

namespace nym::python {
namespace {

constexpr char kBlank = ' ';

// A line index from Python (0-based, negative counting from the end) as the
// library's line number (1-based); IndexError outside the table.
std::int32_t line_number(std::int64_t index, std::int32_t lines) {
    // With 3 lines, -1 becomes 2 and gives line number 3, while -4 becomes -1 and is refused
    // below, as is 3.
    if (index < 0) index += lines;
    if (index < 0 || index >= lines) throw py::index_error("table line index out of range");
    // The cast cannot lose anything: index is below lines here, so index + 1 is at most lines.
    return static_cast<std::int32_t>(index + 1);
}

void check_width(std::int32_t width) {
    if (width <= 0) throw py::value_error("a table's width must be at least 1");
}

py::bytes bytes_of_lines(TableHandle handle, std::int32_t width, std::int32_t lines) {
    const auto line_bytes = static_cast<Py_ssize_t>(width);
    // Dividing instead of multiplying keeps the check itself from overflowing; the test for lines
    // > 0 comes first so that an empty table does not divide by zero.
    if (lines > 0 && line_bytes > std::numeric_limits<Py_ssize_t>::max() / lines)
        throw py::value_error("table too large for one bytes object");
    // A null source gives a bytes object with unset contents, so the loop must fill every byte
    // before the object reaches Python.
    auto result = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, line_bytes * lines));
    if (!result) throw py::error_already_set();
    char *out = PyBytes_AS_STRING(result.ptr());
    for (std::int32_t n = 1; n <= lines; ++n) {
        const void *line = ItGetLine(handle, n);
        if (line == nullptr) throw py::index_error("table line vanished");
        std::memcpy(out + (n - 1) * line_bytes, line, static_cast<std::size_t>(width));
    }
    return result;
}

}  // namespace

// Writes exactly width bytes whatever the input's length, so no earlier content of the line stays.
// The width counts bytes, not characters: "é" takes two. With width 5, "abc" becomes "abc" and two
// blanks, and "abcdefg" becomes "abcde".
void fill_line(char *line, std::int32_t width, const py::handle &text) {
    const auto size = static_cast<std::size_t>(width);
    auto copy = [&](const char *data, std::size_t length) {
        const std::size_t n = length < size ? length : size;
        // An empty buffer may have a null address, which memcpy must not be given even for zero
        // bytes.
        if (n > 0) std::memcpy(line, data, n);
        if (n < size) std::memset(line + n, kBlank, size - n);
    };
    PyObject *object = text.ptr();
    if (PyBytes_Check(object)) {
        copy(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    } else if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        // The UTF-8 form is cached in the str object and belongs to it, so nothing is freed here.
        // Text that has no UTF-8 form, such as a lone surrogate, gives null with the Python error
        // set.
        const char *data = PyUnicode_AsUTF8AndSize(object, &length);
        if (data == nullptr) throw py::error_already_set();
        copy(data, static_cast<std::size_t>(length));
    } else if (PyObject_CheckBuffer(object)) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        copy(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
        // Reached whenever the buffer was obtained, because copy does not throw; an unreleased
        // view would keep a bytearray from being resized.
        PyBuffer_Release(&view);
    } else {
        throw py::type_error("a table line must be bytes, str or a bytes-like object");
    }
}

Table::Table(std::int32_t width, const std::string &name) : width_(width), name_(name) {
    check_width(width);
    // The library gets the name as a C string, which would end at the first NUL and differ from
    // name_.
    if (name.find('\0') != std::string::npos) throw py::value_error("a table name must not contain NUL");
    handle_ = ItCreate(name.c_str(), width, 0, 0);
    if (handle_ == 0) raise_error("Error", "ItCreate", last_error());
}

Table::~Table() {
    if (handle_ == 0) return;
    table_destroy(handle_);
}

std::int32_t Table::size() const {
    return table_lines(handle_);
}

// Refuses at once instead of waiting for the call to finish.
void Table::check_free() const {
    if (busy_) throw py::value_error("the table is in use by a call");
}

void Table::append(const py::handle &line) {
    check_free();
    char *target = static_cast<char *>(ItAppLine(handle_));
    if (target == nullptr) raise_error("Error", "ItAppLine", last_error());
    fill_line(target, width_, line);
}

void Table::extend(const py::iterable &lines) {
    check_free();
    for (const py::handle line : lines) {
        // Checked again for each line, because fetching the next item can run Python code, during
        // which a call may have begun to use the table. Lines appended before a refusal stay.
        check_free();
        char *target = static_cast<char *>(ItAppLine(handle_));
        if (target == nullptr) raise_error("Error", "ItAppLine", last_error());
        fill_line(target, width_, line);
    }
}

void Table::append_bytes(const py::buffer &data) {
    check_free();
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const char *bytes = static_cast<const char *>(view.buf);
    const auto total = static_cast<std::size_t>(view.len);
    const auto width = static_cast<std::size_t>(width_);
    // With width 4 and 10 bytes, at takes 0, 4 and 8: two full lines, then one of 2 bytes and 2
    // blanks. Empty data appends nothing.
    for (std::size_t at = 0; at < total; at += width) {
        char *target = static_cast<char *>(ItAppLine(handle_));
        if (target == nullptr) {
            // Py_buffer has no destructor, so it is released by hand before the error leaves the
            // function.
            PyBuffer_Release(&view);
            raise_error("Error", "ItAppLine", last_error());
        }
        const std::size_t n = total - at < width ? total - at : width;
        std::memcpy(target, bytes + at, n);
        if (n < width) std::memset(target + n, kBlank, width - n);
    }
    PyBuffer_Release(&view);
}

char *Table::line_at(std::int64_t index) const {
    const std::int32_t number = line_number(index, table_lines(handle_));
    return static_cast<char *>(ItGetLine(handle_, number));
}

py::memoryview Table::line(const std::shared_ptr<Table> &self, std::int64_t index) {
    check_free();
    char *data = line_at(index);
    // The memoryview holds the LineView, which holds a share of the table; that is why self comes
    // in as a shared_ptr. A bad index has already thrown, so no view is counted for it.
    py::object view = py::cast(std::make_unique<LineView>(self, data));
    return py::memoryview(view);
}

py::bytes Table::to_bytes() const {
    check_free();
    return bytes_of_lines(handle_, width_, table_lines(handle_));
}

// Both checks come before the flag is set, so a refused call leaves the table as it was. A second
// begin_use without an end_use between is refused too. Live views do not hinder a call that only
// sends the table.
void Table::begin_use(bool receives) {
    check_free();
    if (receives && views_ > 0)
        throw py::buffer_error("table " + name_ + " has line views alive: its lines cannot be replaced");
    busy_ = true;
}

LineView::LineView(std::shared_ptr<Table> owner, char *line) : table(std::move(owner)), data(line) {
    // Goes through the member, since owner was emptied by the move.
    table->view_made();
}

LineView::~LineView() {
    // Members are destroyed after this body, so the table is still alive when its count goes down.
    table->view_gone();
}

CallTable::CallTable(TableHandle handle, std::string name, std::shared_ptr<CallScope> scope)
    : handle_(handle), name_(std::move(name)), scope_(std::move(scope)) {}

// Goes before each use of handle_, which the library owns and this class never frees. name() needs
// no check, as the name is held here.
void CallTable::check_open() const {
    if (!scope_->open) throw py::value_error("table " + name_ + " belongs to a call that has ended");
}

TableHandle CallTable::handle() const {
    check_open();
    return handle_;
}

std::int32_t CallTable::width() const {
    check_open();
    return ItLeng(handle_);
}

std::int32_t CallTable::size() const {
    check_open();
    return table_lines(handle_);
}

py::bytes CallTable::line(std::int64_t index) const {
    check_open();
    const std::int32_t number = line_number(index, table_lines(handle_));
    // A copy, unlike Table::line, so the bytes remain usable after the call has ended.
    return py::bytes(static_cast<const char *>(ItGetLine(handle_, number)),
                     static_cast<std::size_t>(ItLeng(handle_)));
}

py::bytes CallTable::to_bytes() const {
    check_open();
    return bytes_of_lines(handle_, ItLeng(handle_), table_lines(handle_));
}

std::shared_ptr<Table> CallTable::copy() const {
    check_open();
    // Taking the source's width lets each line be copied whole, with no cutting or blank-filling.
    // The result has its own storage and outlives the call.
    auto table = std::make_shared<Table>(width(), name_);
    const std::int32_t lines = table_lines(handle_);
    const auto width = static_cast<std::size_t>(table->width());
    for (std::int32_t n = 1; n <= lines; ++n) {
        void *target = ItAppLine(table->handle());
        if (target == nullptr) raise_error("Error", "ItAppLine", last_error());
        std::memcpy(target, ItGetLine(handle_, n), width);
    }
    return table;
}

void bind_tables(py::module_ &module) {
    py::class_<LineView>(module, "_LineView", py::buffer_protocol()).def_buffer([](LineView &view) {
        // One dimension of width single bytes, writable: assigning through the memoryview changes
        // the table's line in place.
        return py::buffer_info(view.data, 1, py::format_descriptor<unsigned char>::format(), 1,
                               {static_cast<py::ssize_t>(view.table->width())}, {1}, false);
    });

    py::class_<Table, std::shared_ptr<Table>>(module, "Table")
        .def(py::init([](std::int32_t width, const py::object &lines, const std::string &name) {
                 auto table = std::make_shared<Table>(width, name);
                 // None leaves the table empty, as an empty iterable would.
                 if (!lines.is_none()) table->extend(lines);
                 return table;
             }),
             py::arg("width"), py::arg("lines") = py::none(), py::arg("name") = "")
        .def_static(
            "from_bytes",
            [](std::int32_t width, const py::buffer &data, const std::string &name) {
                auto table = std::make_shared<Table>(width, name);
                table->append_bytes(data);
                return table;
            },
            py::arg("width"), py::arg("data"), py::arg("name") = "")
        .def_property_readonly("width", &Table::width)
        .def_property_readonly("name", &Table::name)
        .def_property_readonly("handle", &Table::handle)
        .def("__len__", &Table::size)
        .def("append", &Table::append)
        .def("extend", [](Table &table, const py::iterable &lines) { table.extend(lines); })
        .def("append_bytes", &Table::append_bytes)
        .def("__getitem__",
             [](const std::shared_ptr<Table> &self, std::int64_t index) { return self->line(self, index); })
        .def("__iter__",
             [](const std::shared_ptr<Table> &self) {
                 // Imported when iteration starts, so binding this module does not need nym._lines
                 // to be loaded.
                 return py::iter(py::module_::import("nym._lines").attr("lines")(self));
             })
        .def("tobytes", &Table::to_bytes)
        .def("__repr__", [](const Table &table) {
            return "<nym.Table " + table.name() + " width " + std::to_string(table.width()) + ", " +
                   std::to_string(table.size()) + " lines>";
        });

    py::class_<CallTable, std::shared_ptr<CallTable>>(module, "CallTable")
        .def_property_readonly("width", &CallTable::width)
        .def_property_readonly("name", &CallTable::name)
        .def("__len__", &CallTable::size)
        .def("__getitem__", &CallTable::line)
        .def("__iter__",
             [](const std::shared_ptr<CallTable> &self) {
                 return py::iter(py::module_::import("nym._lines").attr("lines")(self));
             })
        .def("tobytes", &CallTable::to_bytes)
        .def("copy", &CallTable::copy)
        .def("__repr__", [](const CallTable &table) { return "<nym.CallTable " + table.name() + ">"; });
}

}  // namespace nym::python
