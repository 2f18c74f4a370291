/*
 * Keeps the reason of a failure as four fixed-size texts per thread, which NymLastError copies out
 * for the calling thread only. The handler is separate: NymEnvironment swaps one atomic pointer,
 * and call_error_handler passes on the text it is given without reading the record.
 */
#include "errors.h"

#include <atomic>
#include <cstring>

namespace nym {
namespace {

// Each thread has its own last error; the handler is the process's, and
// is called on the thread whose operation failed.
thread_local ErrorInfo g_last{};
std::atomic<ErrorHandler> g_handler{nullptr};
thread_local bool g_in_handler = false;

template <std::size_t N>
void put(char (&field)[N], std::string_view text) {
    // One byte is held back for the terminator: a field of 8 keeps at most 7 characters.
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) std::memcpy(field, text.data(), n);
    // Clears the whole tail, so nothing of a longer earlier text remains.
    std::memset(field + n, 0, N - n);
}

}  // namespace

void set_last_error(std::string_view key, std::string_view status, std::string_view message,
                    std::string_view internal) {
    put(g_last.key, key);
    put(g_last.status, status);
    put(g_last.message, message);
    put(g_last.internal, internal);
}

void clear_last_error() {
    g_last = ErrorInfo{};
}

void copy_last_error(ErrorInfo *info) {
    if (info != nullptr) std::memcpy(info, &g_last, sizeof g_last);
}

std::string_view last_error_message() {
    // The view refers to this thread's record, so the thread's next set_last_error changes it.
    return g_last.message;
}

void install_environment(const LibraryEnvironment *environment) {
    g_handler.store(environment != nullptr ? environment->error_handler : nullptr, std::memory_order_release);
}

void call_error_handler(const char *text) {
    const ErrorHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler == nullptr || g_in_handler) return;
    g_in_handler = true;
    handler(text);
    g_in_handler = false;
}

}  // namespace nym

extern "C" {

int32_t NymEnvironment(LibraryEnvironment *environment) {
    nym::install_environment(environment);
    return 0;
}

int32_t NymLastError(ErrorInfo *info) {
    if (info == nullptr) return 1;
    nym::copy_last_error(info);
    return 0;
}

}  // extern "C"
