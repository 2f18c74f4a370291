#include "library.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace nym::python {
namespace {

std::string field(const char *text, std::size_t size) {
    // The size bounds the search, so a field that fills its whole array without a terminator is
    // read to its end and no further.
    return std::string(text, strnlen(text, size));
}

py::object error_class(const char *class_name) {
    return py::module_::import("nym._errors").attr(class_name);
}

[[noreturn]] void raise_instance(const py::object &cls, const py::object &instance) {
    // The instance has to be set as Python's current error first: error_already_set picks up that
    // error when it is constructed.
    PyErr_SetObject(cls.ptr(), instance.ptr());
    throw py::error_already_set();
}

// The whole text of a field of the last error; the record's cut one when
// the library has no whole one.
std::string whole_text(std::int32_t field_id, std::string cut) {
    const std::int32_t length = NymLastErrorText(field_id, nullptr, 0);
    if (length < 0 || static_cast<std::size_t>(length) < cut.size()) return cut;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    NymLastErrorText(field_id, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace

LastError last_error() {
    ErrorInfo info{};
    NymLastError(&info);
    return {field(info.key, sizeof info.key), field(info.status, sizeof info.status),
            whole_text(NYM_ERROR_TEXT_MESSAGE, field(info.message, sizeof info.message)),
            whole_text(NYM_ERROR_TEXT_INTERNAL, field(info.internal, sizeof info.internal))};
}

namespace {

std::atomic<bool> g_ending{false};
// The thread that ran the module's exit function: the one that ends the
// interpreter, and the only one that still runs Python code then.
std::atomic<unsigned long> g_ending_thread{0};

// Whether the interpreter is ending and this thread is not the one ending
// it: a daemon thread.
bool ending_elsewhere() {
    if (!interpreter_ending()) return false;
    return !g_ending.load(std::memory_order_acquire) ||
           g_ending_thread.load(std::memory_order_relaxed) != PyThread_get_thread_ident();
}

}  // namespace

bool interpreter_ending() {
    if (g_ending.load(std::memory_order_acquire)) return true;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void mark_interpreter_ending() {
    g_ending_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    g_ending.store(true, std::memory_order_release);
}

void park_until_exit() {
    for (;;) ::pause();
}

WithoutGil::~WithoutGil() noexcept(false) {
    // The thread that ends the interpreter takes the GIL back: it is the one
    // collecting the objects (a connection left open closes on its way out).
    if (ending_elsewhere()) park_until_exit();
    // Should the interpreter begin to end while this thread waits for the
    // GIL, it ends the thread by unwinding it: this destructor lets that
    // through (noexcept(false)), and so does the library.
    PyEval_RestoreThread(state_);
}

std::size_t utf8_prefix(const char *data, std::size_t length, std::size_t limit) {
    if (length <= limit) return length;
    // Back over continuation bytes (10xxxxxx) to the start of the sequence
    // that a cut at limit would split; a cut before a lead byte splits none.
    std::size_t start = limit;
    while (start > 0 && (static_cast<unsigned char>(data[start]) & 0xc0) == 0x80) --start;
    return start;
}

std::int32_t width_argument(const py::handle &value, const std::string &what) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(what + " must be an int, not " + std::string(Py_TYPE(value.ptr())->tp_name));
    }
    int overflow = 0;
    const long long width = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (width == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || width < 1 || width > INT32_MAX) {
        throw py::value_error(what + " must be from 1 to 2147483647, not " +
                              py::repr(value).cast<std::string>());
    }
    return static_cast<std::int32_t>(width);
}

// Texts from the library and from peers may hold any byte: they become str
// with undecodable bytes kept as surrogate escapes, so nothing is lost.
py::object peer_text(const std::string &bytes) {
    // Byte 0xff, which is not valid UTF-8, becomes the surrogate U+DCFF here, and utf8_text turns
    // it back into 0xff. The decoder returns a new reference, hence the steal, or null with a
    // Python error set.
    auto decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
    if (!decoded) throw py::error_already_set();
    return decoded;
}

py::object error_object(const char *class_name, const std::string &operation, const LastError &error) {
    return error_class(class_name)(operation, peer_text(error.key), peer_text(error.status),
                                   peer_text(error.message), peer_text(error.internal));
}

void raise_error(const char *class_name, const std::string &operation, const LastError &error) {
    raise_instance(error_class(class_name), error_object(class_name, operation, error));
}

void raise_remote(const char *class_name, const std::string &operation, const std::string &name,
                  const LastError &error) {
    const py::object cls = error_class(class_name);
    raise_instance(cls, cls(peer_text(name), operation, peer_text(error.key), peer_text(error.status),
                            peer_text(error.message), peer_text(error.internal)));
}

std::string utf8_text(const py::handle &value) {
    if (PyBytes_Check(value.ptr()))
        return std::string(PyBytes_AS_STRING(value.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
    const py::str as_text(value);
    auto encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(as_text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::string checked_text(const py::handle &value, const char *what) {
    std::string text;
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        // Fails with a Python error for a str holding lone surrogates, unlike utf8_text, which
        // encodes surrogate escapes. The buffer belongs to the str, so it is copied.
        const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
        text.assign(data, static_cast<std::size_t>(size));
    } else if (PyBytes_Check(value.ptr())) {
        text.assign(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
    } else {
        throw py::type_error(std::string(what) + " must be str or bytes");
    }
    // The text is later passed as a terminated string, where "a", NUL, "b" would arrive as just
    // "a". Empty text passes this check.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        throw py::value_error(std::string(what) + " must not contain a NUL character");
    return text;
}

}  // namespace nym::python
