/*
 * Implements the tables Python works with: Table owns a library table and destroys it, CallTable
 * reads one that belongs to a served call, and LineView lends out the memory of one line. Indexes
 * from Python go through line_number, which turns them into the library's numbering and refuses
 * those outside the table. Table's methods that add, read or replace lines first check that no
 * call is using it; CallTable's methods check that their call is still open before they ask the
 * library. The bindings at the end add slices, iteration and argument checks on top.
 */
#include "tables.h"

#include <cstring>
#include <limits>

#include "docs.h"
#include "library.h"
#include "operations.h"

namespace nym::python {
namespace {

constexpr char kBlank = ' ';

// An index argument: an int (or any object with __index__).
std::int64_t index_argument(const py::handle &index) {
    // Checked first so that a float or a str gets a message that names its type.
    if (!PyIndex_Check(index.ptr()))
        throw py::type_error(std::string("a line index must be an int or a slice, not ") +
                             Py_TYPE(index.ptr())->tp_name);
    // An int too large for Py_ssize_t raises IndexError here, as it does for Python's own
    // sequences.
    const Py_ssize_t value = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    // -1 is also a valid index, the last line, so only a set exception marks a failure.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// A line index from Python (0-based, negative counting from the end) as the
// library's line number (1-based); IndexError outside the table.
std::int32_t line_number(std::int64_t index, std::int32_t lines) {
    if (index < 0) index += lines;
    if (index < 0 || index >= lines) throw py::index_error("table line index out of range");
    return static_cast<std::int32_t>(index + 1);
}

void check_width(std::int32_t width) {
    if (width <= 0) throw py::value_error("a table's width must be at least 1");
}

py::bytes bytes_of_lines(TableHandle handle, std::int32_t width, std::int32_t lines) {
    const auto line_bytes = static_cast<Py_ssize_t>(width);
    // Tests the product by division, before it can overflow in the allocation below. The test for
    // lines > 0 also keeps an empty table from dividing by zero; it gives an empty bytes object.
    if (lines > 0 && line_bytes > std::numeric_limits<Py_ssize_t>::max() / lines)
        throw py::value_error("table too large for one bytes object");
    // A null source leaves the new object's bytes uninitialised. The loop writes all of them
    // before the object is handed out: every line fills its full width, and a missing line throws.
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

// Writes exactly width bytes whatever the text's length, so line must have room for that many. At
// width 5, "ab" becomes "ab" and three blanks; bytes longer than the width lose their tail, and
// empty input gives a blank line.
void fill_line(char *line, std::int32_t width, const py::handle &text) {
    const auto size = static_cast<std::size_t>(width);
    auto copy = [&](const char *data, std::size_t length) {
        const std::size_t n = length < size ? length : size;
        if (n > 0) std::memcpy(line, data, n);
        if (n < size) std::memset(line + n, kBlank, size - n);
    };
    PyObject *object = text.ptr();
    if (PyBytes_Check(object)) {
        copy(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    } else if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        // The UTF-8 bytes belong to the str object, so nothing is freed here. The call fails for a
        // str that has no UTF-8 form, such as one with a lone surrogate. At width 2, "aé" takes 3
        // bytes: the cut falls before "é" and the line is "a" and a blank.
        const char *data = PyUnicode_AsUTF8AndSize(object, &length);
        if (data == nullptr) throw py::error_already_set();
        // Text is cut at a character boundary, so that a line never ends in
        // half a character: the rest is blank-filled.
        copy(data, utf8_prefix(data, static_cast<std::size_t>(length), size));
    } else if (PyObject_CheckBuffer(object)) {
        Py_buffer view;
        // Asks for one contiguous run of bytes, since copy reads them with a single memcpy; an
        // object that cannot give that raises instead. The view is held only for the copy.
        if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        copy(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
    } else {
        throw py::type_error("a table line must be bytes, str or a bytes-like object");
    }
}

Table::Table(std::int32_t width, const std::string &name) : width_(width), name_(name) {
    check_width(width);
    // The library gets the name as a C string, which would end at the first NUL.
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

// begin_use sets busy_ for the length of a call, which may run without the GIL; other Python
// threads can then reach the table, and this check is what turns them away.
void Table::check_free() const {
    if (busy_) throw py::value_error("the table is in use by a call");
}

void Table::append(const py::handle &line) {
    check_free();
    char *target = static_cast<char *>(ItAppLine(handle_));
    if (target == nullptr) raise_error("Error", "ItAppLine", last_error());
    fill_line(target, width_, line);
}

namespace {

// One str or bytes-like object is no iterable of lines, though Python can
// iterate it (by characters, by byte values): refused with TypeError.
void check_lines_argument(const py::handle &lines) {
    PyObject *object = lines.ptr();
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
        PyMemoryView_Check(object)) {
        throw py::type_error(std::string("lines must be an iterable of lines, not one ") +
                             Py_TYPE(object)->tp_name +
                             " (give [line], or cut bytes into lines with Table.from_bytes)");
    }
    if (!py::isinstance<py::iterable>(lines)) {
        throw py::type_error(std::string("lines must be an iterable of lines, not ") +
                             Py_TYPE(object)->tp_name);
    }
}

}  // namespace

void Table::extend(const py::handle &lines) {
    check_lines_argument(lines);
    check_free();
    // Lines are added as the iterable yields them, so a generator need not be held in memory. When
    // it raises midway, the lines added so far stay.
    for (const py::handle line : py::reinterpret_borrow<py::iterable>(lines)) {
        // Getting the next item can run Python code, which may have put this table into a call
        // since the last check.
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
    // Cuts the data into lines of width bytes and fills up the last one with blanks: 10 bytes at
    // width 4 give three lines, the last with 2 bytes and 2 blanks. Empty data adds no line. The
    // bytes are copied as they are, with no regard to character boundaries.
    for (std::size_t at = 0; at < total; at += width) {
        char *target = static_cast<char *>(ItAppLine(handle_));
        if (target == nullptr) {
            // Released before raise_error, which leaves without reaching the release after the
            // loop.
            PyBuffer_Release(&view);
            raise_error("Error", "ItAppLine", last_error());
        }
        const std::size_t n = total - at < width ? total - at : width;
        std::memcpy(target, bytes + at, n);
        if (n < width) std::memset(target + n, kBlank, width - n);
    }
    PyBuffer_Release(&view);
}

// The count is asked of the library at each access, so an index is judged by the table's present
// size.
char *Table::line_at(std::int64_t index) const {
    const std::int32_t number = line_number(index, table_lines(handle_));
    return static_cast<char *>(ItGetLine(handle_, number));
}

// Gives a view into the table's own memory, not a copy: writing to the memoryview changes the
// line. The memoryview holds the LineView, which holds self, so the table outlives every view of
// it even when Python drops the table first.
py::memoryview Table::line(const std::shared_ptr<Table> &self, std::int64_t index) {
    check_free();
    char *data = line_at(index);
    py::object view = py::cast(std::make_unique<LineView>(self, data));
    return py::memoryview(view);
}

void Table::set_line(std::int64_t index, const py::handle &text) {
    check_free();
    fill_line(line_at(index), width_, text);
}

py::bytes Table::to_bytes() const {
    check_free();
    return bytes_of_lines(handle_, width_, table_lines(handle_));
}

void Table::begin_use(bool receives) {
    check_free();
    // A view holds a bare pointer to its line, which would dangle once the reply's lines took the
    // place of the old ones. A call that does not receive into the table may use it while views
    // are alive.
    if (receives && views_ > 0)
        throw py::buffer_error("table " + name_ + " has line views alive: its lines cannot be replaced");
    // Set only after both checks have passed, so a refused call leaves the table's state as it
    // was.
    busy_ = true;
}

// The count goes through the member table, because owner is empty once it has been moved from.
LineView::LineView(std::shared_ptr<Table> owner, char *line) : table(std::move(owner)), data(line) {
    table->view_made();
}

// The body runs before the members are destroyed, so the table is still held when its count of
// views goes down.
LineView::~LineView() {
    table->view_gone();
}

CallTable::CallTable(TableHandle handle, std::string name, std::shared_ptr<CallScope> scope)
    : handle_(handle), name_(std::move(name)), scope_(std::move(scope)) {}

// scope_ is shared with the Call that made this table, and Call::end() closes it. A CallTable that
// Python keeps after the handler has returned therefore throws here, before its handle reaches the
// library.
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

// Copies the line into a new bytes object, unlike Table::line, so the result stays valid after the
// call has ended.
py::bytes CallTable::line(std::int64_t index) const {
    check_open();
    const std::int32_t number = line_number(index, table_lines(handle_));
    return py::bytes(static_cast<const char *>(ItGetLine(handle_, number)),
                     static_cast<std::size_t>(ItLeng(handle_)));
}

py::bytes CallTable::to_bytes() const {
    check_open();
    return bytes_of_lines(handle_, ItLeng(handle_), table_lines(handle_));
}

// Makes a Table that Python owns, with the same width and name, which can be kept after the call.
// Lines are copied byte for byte rather than through fill_line, so bytes that are not text come
// over unchanged.
std::shared_ptr<Table> CallTable::copy() const {
    check_open();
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

namespace {

// A name argument of a table: str without NUL.
std::string table_name(const py::handle &name) {
    // The cast below would take bytes as well, so the type is checked first. A NUL is refused
    // later, by Table's constructor.
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("name must be a str, not ") + Py_TYPE(name.ptr())->tp_name);
    return name.cast<std::string>();
}

std::shared_ptr<Table> new_table(const py::handle &width, const py::handle &name) {
    return std::make_shared<Table>(width_argument(width, "width"), table_name(name));
}

// The line indexes of a slice of a sequence of size lines.
struct SliceRange {
    Py_ssize_t start = 0;
    Py_ssize_t step = 0;
    Py_ssize_t count = 0;
};

SliceRange slice_range(const py::slice &slice, std::int32_t size) {
    SliceRange r;
    Py_ssize_t stop = 0;
    // A step of zero raises ValueError here.
    if (PySlice_Unpack(slice.ptr(), &r.start, &stop, &r.step) < 0) throw py::error_already_set();
    r.count = PySlice_AdjustIndices(size, &r.start, &stop, r.step);
    return r;
}

// Each line of a slice as get(index) makes it.
template <class Get>
py::list lines_of_slice(const py::slice &slice, std::int32_t size, Get &&get) {
    const SliceRange r = slice_range(slice, size);
    py::list lines;
    // The range is worked out once, from the size on entry; get still checks each index against
    // the table as it then is.
    for (Py_ssize_t i = 0; i < r.count; ++i) lines.append(get(r.start + i * r.step));
    return lines;
}

}  // namespace

void bind_tables(py::module_ &module) {
    py::class_<LineView>(module, "_LineView", py::buffer_protocol()).def_buffer([](LineView &view) {
        // Describes one dimension of width unsigned bytes, one byte apart. The final false means
        // not read-only, which is what lets Python write to the line through the view.
        return py::buffer_info(view.data, 1, py::format_descriptor<unsigned char>::format(), 1,
                               {static_cast<py::ssize_t>(view.table->width())}, {1}, false);
    });

    // The shared_ptr holder lets line views and the Python object own the same Table; it is
    // destroyed when the last of them goes.
    py::class_<Table, std::shared_ptr<Table>>(module, "Table", docs::kTable)
        .def(py::init([](const py::object &width, const py::object &lines, const py::object &name) {
                 auto table = new_table(width, name);
                 // If a line is refused here, the exception drops the only reference and the new
                 // table is destroyed with it.
                 if (!lines.is_none()) table->extend(lines);
                 return table;
             }),
             docs::kTableInit, py::arg("width"), py::arg("lines") = py::none(), py::arg("name") = py::str(""))
        .def_static(
            "from_bytes",
            [](const py::object &width, const py::object &data, const py::object &name) {
                auto table = new_table(width, name);
                // reinterpret_borrow does not check the type, so it is checked here, with a
                // message that names what was given.
                if (!PyObject_CheckBuffer(data.ptr()))
                    throw py::type_error(std::string("data must be a bytes-like object, not ") +
                                         Py_TYPE(data.ptr())->tp_name);
                table->append_bytes(py::reinterpret_borrow<py::buffer>(data));
                return table;
            },
            docs::kTableFromBytes, py::arg("width"), py::arg("data"), py::arg("name") = py::str(""))
        .def_property_readonly("width", &Table::width, docs::kTableWidth)
        .def_property_readonly("name", &Table::name, docs::kTableName)
        .def_property_readonly("handle", &Table::handle, docs::kTableHandle)
        .def("__len__", &Table::size, docs::kTableLen)
        .def("append", &Table::append, docs::kTableAppend, py::arg("line"))
        .def(
            "extend", [](Table &table, const py::object &lines) { table.extend(lines); }, docs::kTableExtend,
            py::arg("lines"))
        .def(
            "append_bytes",
            [](Table &table, const py::object &data) {
                if (!PyObject_CheckBuffer(data.ptr()))
                    throw py::type_error(std::string("data must be a bytes-like object, not ") +
                                         Py_TYPE(data.ptr())->tp_name);
                table.append_bytes(py::reinterpret_borrow<py::buffer>(data));
            },
            docs::kTableAppendBytes, py::arg("data"))
        .def(
            "__getitem__",
            [](const std::shared_ptr<Table> &self, const py::object &index) -> py::object {
                if (py::isinstance<py::slice>(index)) {
                    // Each line of the slice is a live view of its own, and each counts as a view
                    // that keeps a receiving call from taking the table.
                    return lines_of_slice(py::reinterpret_borrow<py::slice>(index), self->size(),
                                          [&](Py_ssize_t i) { return self->line(self, i); });
                }
                return self->line(self, index_argument(index));
            },
            docs::kTableGetItem, py::arg("index"))
        .def(
            "__setitem__",
            [](Table &self, const py::object &index, const py::object &line) {
                if (!py::isinstance<py::slice>(index)) return self.set_line(index_argument(index), line);
                const SliceRange r = slice_range(py::reinterpret_borrow<py::slice>(index), self.size());
                check_lines_argument(line);
                // An iterable that is not a list is read to its end here, so the number of lines
                // is known before the first one is written.
                const py::list lines(line);
                // A slice takes exactly as many lines as it covers, also with step 1, where a
                // Python list would grow or shrink: t[1:3] takes two lines.
                if (static_cast<Py_ssize_t>(lines.size()) != r.count) {
                    throw py::value_error("a slice of " + std::to_string(r.count) + " lines cannot take " +
                                          std::to_string(lines.size()) +
                                          " (a table neither grows nor shrinks by assignment)");
                }
                for (Py_ssize_t i = 0; i < r.count; ++i)
                    self.set_line(r.start + i * r.step, lines[static_cast<std::size_t>(i)]);
            },
            docs::kTableSetItem, py::arg("index"), py::arg("line"))
        .def(
            "__iter__",
            [](const std::shared_ptr<Table> &self) {
                return py::iter(py::module_::import("nym._lines").attr("lines")(self));
            },
            docs::kTableIter)
        .def("tobytes", &Table::to_bytes, docs::kTableToBytes)
        .def("__repr__", [](const Table &table) {
            // size() does not call check_free, so the line count can be shown while a call is
            // using the table.
            return "<nym.Table " + table.name() + " width " + std::to_string(table.width()) + ", " +
                   std::to_string(table.size()) + " lines>";
        });

    // Python can only read a CallTable: there is no __setitem__ or append, and the lines come out
    // as bytes copies. The repr gives the name alone, since width() and size() throw once the call
    // has ended.
    py::class_<CallTable, std::shared_ptr<CallTable>>(module, "CallTable", docs::kCallTable)
        .def_property_readonly("width", &CallTable::width, docs::kTableWidth)
        .def_property_readonly("name", &CallTable::name, docs::kTableName)
        .def("__len__", &CallTable::size, docs::kTableLen)
        .def(
            "__getitem__",
            [](const CallTable &self, const py::object &index) -> py::object {
                if (py::isinstance<py::slice>(index)) {
                    return lines_of_slice(py::reinterpret_borrow<py::slice>(index), self.size(),
                                          [&](Py_ssize_t i) { return self.line(i); });
                }
                return self.line(index_argument(index));
            },
            docs::kCallTableGetItem, py::arg("index"))
        .def(
            "__iter__",
            [](const std::shared_ptr<CallTable> &self) {
                return py::iter(py::module_::import("nym._lines").attr("lines")(self));
            },
            docs::kCallTableIter)
        .def("tobytes", &CallTable::to_bytes, docs::kTableToBytes)
        .def("copy", &CallTable::copy, docs::kCallTableCopy)
        .def("__repr__", [](const CallTable &table) { return "<nym.CallTable " + table.name() + ">"; });
}

}  // namespace nym::python
