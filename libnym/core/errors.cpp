#include "errors.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nym {
namespace {

// Each thread has its own last error; the handler is the process's, and
// is called on the thread whose operation failed.
thread_local ErrorInfo g_last{};
// The message and internal status of g_last, not cut to its fields.
thread_local std::string g_message_text;
thread_local std::string g_internal_text;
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

// Recording a failure must not fail: without memory for the whole text,
// the record's cut one is all there is.
void keep_whole(std::string &kept, std::string_view text) noexcept {
    try {
        kept.assign(text.substr(0, kMaxErrorTextBytes));
    } catch (...) {
        kept.clear();
    }
}

}  // namespace

void set_last_error(std::string_view key, std::string_view status, std::string_view message,
                    std::string_view internal) {
    put(g_last.key, key);
    put(g_last.status, status);
    put(g_last.message, message);
    put(g_last.internal, internal);
    keep_whole(g_message_text, message);
    keep_whole(g_internal_text, internal);
}

void clear_last_error() {
    g_last = ErrorInfo{};
    g_message_text.clear();
    g_internal_text.clear();
}

const std::string *last_error_text(std::int32_t field) {
    switch (field) {
        case NYM_ERROR_TEXT_MESSAGE:
            return &g_message_text;
        case NYM_ERROR_TEXT_INTERNAL:
            return &g_internal_text;
        default:
            return nullptr;
    }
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

int32_t NymLastErrorText(int32_t field, char *buffer, int32_t size) {
    const std::string *text = nym::last_error_text(field);
    if (text == nullptr || size < 0 || (buffer == nullptr && size > 0)) return -1;
    if (size > 0) {
        const std::size_t n = std::min(text->size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(buffer, text->data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(text->size());
}

}  // extern "C"
