#include "waiting.h"

#include <cmath>
#include <string>

#include "docs.h"

namespace nym::python {
namespace {

// The innermost scope of this thread (a handler's reply waits inside its
// dispatch), and whether this thread is in a check now.
thread_local WaitScope *t_current = nullptr;
thread_local bool t_in_check = false;

// Python runs signal handlers on the main thread of the main interpreter
// only: the waits of other threads have none to run.
bool on_main_thread() {
    static const unsigned long main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_thread;
}

constexpr double kMaxTimeoutSeconds = 3600.0;

}  // namespace

std::optional<std::int32_t> timeout_milliseconds(const py::handle &timeout) {
    if (timeout.is_none()) return std::nullopt;
    if (PyBool_Check(timeout.ptr()) || !(PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr())))
        throw py::type_error("timeout must be a number of seconds or None, not " +
                             std::string(Py_TYPE(timeout.ptr())->tp_name));
    const double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(seconds > 0.0) || seconds > kMaxTimeoutSeconds)
        throw py::value_error("timeout must be more than 0 and at most 3600 seconds");
    return static_cast<std::int32_t>(std::ceil(seconds * 1000.0));
}

WaitScope::WaitScope(std::optional<std::int32_t> timeout_ms, const StopFlag *stop)
    : signals_(on_main_thread()), stop_(stop), outer_(t_current) {
    if (timeout_ms) {
        limited_ = true;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms);
        // A tenth of the timeout, so that it ends close to its time.
        if (*timeout_ms / 10 < interval_ms_) interval_ms_ = *timeout_ms / 10 > 0 ? *timeout_ms / 10 : 1;
    }
    if (!signals_ && !limited_ && stop_ == nullptr) return;
    installed_ = true;
    t_current = this;
    install();
}

WaitScope::~WaitScope() {
    if (installed_) {
        t_current = outer_;
        if (outer_ != nullptr) {
            outer_->install();
        } else {
            NymSetWaitCheck(nullptr, nullptr, 0);
        }
    }
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

void WaitScope::install() const {
    NymSetWaitCheck(check, const_cast<WaitScope *>(this), interval_ms_);
}

bool WaitScope::in_check() {
    return t_in_check;
}

// Called by the library on the waiting thread, without the GIL. Once it
// has asked to stop it goes on asking: an operation may wait again before
// it gives up (a server group's next gateway).
std::int32_t WaitScope::check(void *context) {
    auto *scope = static_cast<WaitScope *>(context);
    if (scope->stop_ != nullptr && scope->stop_->is_set()) scope->stopped_ = true;
    if (scope->limited_ && std::chrono::steady_clock::now() >= scope->deadline_) scope->timed_out_ = true;
    if (scope->stopped_ || scope->timed_out_ || scope->type_ != nullptr) return 1;
    if (!scope->signals_) return 0;
    const PyGILState_STATE gil = PyGILState_Ensure();
    t_in_check = true;
    if (PyErr_CheckSignals() != 0) PyErr_Fetch(&scope->type_, &scope->value_, &scope->traceback_);
    t_in_check = false;
    PyGILState_Release(gil);
    return scope->type_ != nullptr ? 1 : 0;
}

void WaitScope::raise_pending() {
    if (type_ == nullptr) return;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw py::error_already_set();
}

void bind_waiting(py::module_ &module) {
    py::class_<StopFlag>(module, "_StopFlag", docs::kStopFlag)
        .def(py::init<>(), docs::kStopFlagInit)
        .def("set", &StopFlag::set, docs::kStopFlagSet)
        .def("clear", &StopFlag::clear, docs::kStopFlagClear)
        .def("is_set", &StopFlag::is_set, docs::kStopFlagIsSet);
}

}  // namespace nym::python
