/*
 * Turns the Python mappings given to a call or a reply into the arrays of ParameterEntry and
 * TableEntry that the library reads and fills. Each constructor brings its mapping to a dict with
 * as_mapping, checks the names with entry_name and closes its array with a zeroed entry. The
 * entries hold raw pointers into Python objects, and table handles, so the objects here keep
 * references and must outlive the library's use of the arrays. Received values are written
 * straight into bytes objects, so values() belongs after the call has finished.
 */
#include "lists.h"

#include <climits>
#include <cstring>

#include "library.h"

namespace nym::python {
namespace {

// Python sizes are 64 bits wide on common platforms and the entries' lengths 32: a size of
// 2147483648 is refused here, where the cast would otherwise turn it negative.
std::int32_t checked_length(Py_ssize_t size, const char *what) {
    if (size > INT32_MAX) throw py::value_error(std::string(what) + " longer than 2147483647 bytes");
    return static_cast<std::int32_t>(size);
}

// None counts as an empty mapping. A dict is used as it is, without a copy; another accepted
// mapping is copied into a new dict that lives only as long as the constructor calling this.
py::dict as_mapping(const py::handle &mapping, const char *what) {
    if (mapping.is_none()) return py::dict();
    if (!PyDict_Check(mapping.ptr())) {
        if (!PyMapping_Check(mapping.ptr()) || PyUnicode_Check(mapping.ptr()) ||
            PyBytes_Check(mapping.ptr()) || PySequence_Check(mapping.ptr())) {
            throw py::type_error(std::string(what) + " must be a mapping of names, not " +
                                 Py_TYPE(mapping.ptr())->tp_name);
        }
        return py::dict(py::reinterpret_borrow<py::object>(mapping));
    }
    return py::reinterpret_borrow<py::dict>(mapping);
}

// repr keeps the quotes, so 'X' and b'X' stay distinct in a message, and it escapes lone
// surrogates, which the conversion to std::string could not encode.
std::string name_text(const py::handle &name) {
    return py::repr(name).cast<std::string>();
}

}  // namespace

// Returns a pointer into the name object itself, for str into the UTF-8 form it caches, so the
// caller must keep that object alive. The length is in bytes: "é" gives 2.
const char *entry_name(const py::handle &name, std::int32_t &length) {
    const char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(name.ptr())) {
        data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
    } else if (PyBytes_Check(name.ptr())) {
        data = PyBytes_AS_STRING(name.ptr());
        size = PyBytes_GET_SIZE(name.ptr());
    } else {
        throw py::type_error(std::string("a parameter or table name must be str or bytes, not ") +
                             Py_TYPE(name.ptr())->tp_name);
    }
    // Tested before the memchr below.
    if (size == 0) throw py::value_error("a parameter or table name must not be empty");
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr)
        throw py::value_error("a parameter or table name must not contain NUL");
    length = checked_length(size, "a name");
    return data;
}

SentParameters::SentParameters(const py::handle &mapping, const char *what) : what_(what) {
    const py::dict items = as_mapping(mapping, what);
    // One more than the items, for the closing entry.
    entries_.reserve(items.size() + 1);
    buffers_.reserve(items.size());
    for (const auto &[name, value] : items) {
        ParameterEntry entry{};
        entry.name = entry_name(name, entry.name_length);
        entry.type = NYM_TYPE_CHAR;
        PyObject *object = value.ptr();
        Py_ssize_t size = 0;
        if (PyBytes_Check(object)) {
            entry.value = PyBytes_AS_STRING(object);
            size = PyBytes_GET_SIZE(object);
        } else if (PyUnicode_Check(object)) {
            // The const_cast is there because the entry's value pointer is not const; the text
            // belongs to the str and must not be written to. A str with lone surrogates has no
            // UTF-8 form and raises here.
            entry.value = const_cast<char *>(PyUnicode_AsUTF8AndSize(object, &size));
            if (entry.value == nullptr) throw py::error_already_set();
        } else if (PyObject_CheckBuffer(object)) {
            Py_buffer view;
            // Asks for contiguous memory, since the entry can describe just one pointer and one
            // length; a stepped memoryview such as m[::2] is refused.
            if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
            // The view stays held after the constructor: while it is, an exporter such as
            // bytearray refuses to resize, so the pointer in the entry stays good.
            buffers_.push_back(view);
            entry.value = static_cast<char *>(view.buf);
            size = view.len;
        } else {
            throw py::type_error(std::string(what_) + ": the value of " + name_text(name) +
                                 " must be str, bytes or a bytes-like object, not " +
                                 Py_TYPE(object)->tp_name);
        }
        entry.value_length = checked_length(size, "a parameter value");
        // References of our own, since the dict may be a temporary copy, or may be changed by
        // another thread while the GIL is given up.
        kept_.push_back(py::reinterpret_borrow<py::object>(name));
        kept_.push_back(py::reinterpret_borrow<py::object>(value));
        entries_.push_back(entry);
    }
    entries_.push_back(ParameterEntry{});
}

// Releasing ends the hold on the exporters, so it must come after the library has finished with
// the entries.
SentParameters::~SentParameters() {
    for (Py_buffer &view : buffers_) PyBuffer_Release(&view);
}

ReceivedParameters::ReceivedParameters(const py::handle &mapping, const char *what) {
    const py::dict items = as_mapping(mapping, what);
    entries_.reserve(items.size() + 1);
    for (const auto &[name, width_object] : items) {
        ParameterEntry entry{};
        entry.name = entry_name(name, entry.name_length);
        entry.type = NYM_TYPE_CHAR;
        const std::int32_t width =
            width_argument(width_object, std::string(what) + ": the width of " + name_text(name));
        // Made without contents, so that it may still be written to: bytes are immutable once
        // shared, and this object is not handed out before values().
        auto value = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, width));
        if (!value) throw py::error_already_set();
        // Blank at first, so a parameter that does not come back reads as
        // blanks, as a blank-filled empty value would.
        std::memset(PyBytes_AS_STRING(value.ptr()), ' ', static_cast<std::size_t>(width));
        entry.value = PyBytes_AS_STRING(value.ptr());
        entry.value_length = static_cast<std::int32_t>(width);
        names_.push_back(py::reinterpret_borrow<py::object>(name));
        values_.push_back(std::move(value));
        entries_.push_back(entry);
    }
    entries_.push_back(ParameterEntry{});
}

// The keys are the name objects the caller gave, and the values the very objects the library
// filled, not copies.
py::dict ReceivedParameters::values() const {
    py::dict result;
    for (std::size_t i = 0; i < names_.size(); ++i) result[names_[i]] = values_[i];
    return result;
}

CallTables::CallTables(const py::handle &mapping, bool receives, const char *what) {
    const py::dict items = as_mapping(mapping, what);
    // Room for the closing entry is taken now, so the push_back after the try block cannot fail
    // for memory while tables are marked as in use.
    entries_.reserve(items.size() + 1);
    try {
        for (const auto &[name, value] : items) {
            TableEntry entry{};
            entry.name = entry_name(name, entry.name_length);
            entry.type = NYM_TYPE_CHAR;
            py::object object = py::reinterpret_borrow<py::object>(value);
            // True and False pass PyLong_Check too, but width_argument then refuses them with
            // TypeError.
            if (PyLong_Check(value.ptr()) && receives) {
                const std::int32_t width =
                    width_argument(value, std::string(what) + ": the width of " + name_text(name));
                object = py::cast(std::make_shared<Table>(width, py::str(name)));
            }
            if (py::isinstance<Table>(object)) {
                auto table = object.cast<std::shared_ptr<Table>>();
                // Comes before used_.push_back, so a table whose begin_use throws is not in the
                // list and gets no end_use.
                table->begin_use(receives);
                used_.push_back(table);
                entry.width = table->width();
                entry.handle = table->handle();
            } else if (py::isinstance<CallTable>(object)) {
                auto table = object.cast<std::shared_ptr<CallTable>>();
                entry.handle = table->handle();
                entry.width = table->width();
            } else {
                throw py::type_error(std::string(what) + ": " + name_text(name) + " must be " +
                                     (receives ? "a nym.Table, a nym.CallTable or a width"
                                               : "a nym.Table or a nym.CallTable") +
                                     ", not " + Py_TYPE(value.ptr())->tp_name);
            }
            names_.push_back(py::reinterpret_borrow<py::object>(name));
            objects_.push_back(std::move(object));
            entries_.push_back(entry);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the tables
        // already taken are given back here.
        for (const auto &table : used_) table->end_use();
        throw;
    }
    entries_.push_back(TableEntry{});
}

// Pairs with the begin_use calls of the constructor; until this runs, the tables count as in use.
CallTables::~CallTables() {
    for (const auto &table : used_) table->end_use();
}

// Gives the same table objects that were passed in, and the new Table where a width was given,
// which is how the caller gets hold of it.
py::dict CallTables::tables() const {
    py::dict result;
    for (std::size_t i = 0; i < names_.size(); ++i) result[names_[i]] = objects_[i];
    return result;
}

}  // namespace nym::python
