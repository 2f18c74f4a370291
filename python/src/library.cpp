/*
 * Carries errors and text between the library and Python. last_error copies the record into C++
 * strings without touching Python, so callers can use it while the GIL is released; the raise
 * functions need the GIL and turn that copy into an instance of a class from nym._errors. Text
 * coming in is decoded leniently, while checked_text is strict about what Python passes as a name.
 */
#include "library.h"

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

}  // namespace

LastError last_error() {
    ErrorInfo info{};
    NymLastError(&info);
    return {field(info.key, sizeof info.key), field(info.status, sizeof info.status),
            field(info.message, sizeof info.message), field(info.internal, sizeof info.internal)};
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
