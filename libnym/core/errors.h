// The last error of each thread, and the installed error
// handler. Every operation that fails records its reason here; the C entry
// points then turn it into a result code. See docs/library.md for when the
// handler is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nym.h"
#include "protocol_keys.h"

namespace nym {

// Well-known keys of the last-error record: those that frames carry come
// from protocol_keys.h, the one home of the protocol's words; the keys
// below are the library's own, set for failures found in this process and
// never sent to a peer.
namespace key {
using namespace proto::key;
inline constexpr std::string_view file = "NYM_ERROR_FILE";
inline constexpr std::string_view config = "NYM_ERROR_CONFIG";
inline constexpr std::string_view not_supported = "NYM_ERROR_NOT_SUPPORTED";
inline constexpr std::string_view handle = "NYM_ERROR_HANDLE";
inline constexpr std::string_view aborted = "NYM_ERROR_ABORTED";
inline constexpr std::string_view exception = "NYM_ERROR_EXCEPTION";
inline constexpr std::string_view system_failure = "NYM_ERROR_SYSTEM_FAILURE";
// A wait ended by NymCancel or by the thread's wait check (NymSetWaitCheck).
inline constexpr std::string_view cancelled = "NYM_ERROR_CANCELLED";
}  // namespace key

// Longest message or internal status kept whole beside the record (a
// peer's message of up to 4096 bytes with the library's words around it).
inline constexpr std::size_t kMaxErrorTextBytes = 8192;

// Records the last error. Each text is cut to fit its ErrorInfo field; the
// message and internal status are also kept whole (up to
// kMaxErrorTextBytes) for NymLastErrorText.
void set_last_error(std::string_view key, std::string_view status, std::string_view message,
                    std::string_view internal = {});
// Forgets the last error (after a successful operation that says so).
void clear_last_error();
// Copies the last error into info, every field terminated.
void copy_last_error(ErrorInfo *info);
// The message field of the last error, as recorded.
std::string_view last_error_message();
// The whole message (NYM_ERROR_TEXT_MESSAGE) or internal status
// (NYM_ERROR_TEXT_INTERNAL) of the last error; null for any other field.
const std::string *last_error_text(std::int32_t field);

// Installs (or, with null, removes) the program's error handler.
void install_environment(const LibraryEnvironment *environment);
// Calls the installed handler with text, unless none is installed or a
// handler call is already running (a failure inside the handler's own calls
// of NymLastError or NymClose must not recurse).
void call_error_handler(const char *text);

}  // namespace nym
