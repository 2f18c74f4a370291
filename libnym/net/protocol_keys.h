// The words of the protocol besides its numbers: the keys that REFUSED,
// ERROR and REPLY_END frames carry, the name of the system exception, and
// the names of the functions answered without a handler of the user's.
// The library and the gateway both take them from here; a key that comes
// in from a peer goes into the library's last-error record as it is.
// docs/gateway.md and docs/protocol.md say when each is sent.
#pragma once

#include <string_view>

namespace nym::proto {

namespace key {
// REFUSED: the gateway will not pair or register the peer.
inline constexpr std::string_view not_registered = "NYM_ERROR_NOT_REGISTERED";
inline constexpr std::string_view busy = "NYM_ERROR_BUSY";
inline constexpr std::string_view not_allowed = "NYM_ERROR_NOT_ALLOWED";
inline constexpr std::string_view logon = "NYM_ERROR_LOGON";
// ERROR: the connection ends.
inline constexpr std::string_view protocol = "NYM_ERROR_PROTOCOL";
inline constexpr std::string_view communication = "NYM_ERROR_COMMUNICATION";
inline constexpr std::string_view limit = "NYM_ERROR_LIMIT";
inline constexpr std::string_view timeout = "NYM_ERROR_TIMEOUT";
inline constexpr std::string_view closed = "NYM_ERROR_CLOSED";
// FAILURE of REPLY_END, when the library or the gateway answers a call
// itself: a bad argument of a built-in function, no memory for the answer,
// a handler that gave a non-zero result without replying.
inline constexpr std::string_view argument = "NYM_ERROR_ARGUMENT";
inline constexpr std::string_view memory = "NYM_ERROR_MEMORY";
inline constexpr std::string_view function_failed = "NYM_ERROR_FUNCTION_FAILED";
}  // namespace key

// SYSTEM_EXCEPTION of REPLY_END for a function the server does not have.
inline constexpr std::string_view kFunctionNotFound = "FUNCTION_NOT_FOUND";

// Functions, with their parameters and tables, that the library or the
// gateway answer itself (docs/protocol.md, docs/gateway.md). The library, on
// every server connection: tables FUNCTIONS and DOCUMENTATION; parameter
// FUNCTION picks the function whose documentation comes back.
inline constexpr std::string_view kDocsFunction = "NYM_FUNCTION_DOCS";
inline constexpr std::string_view kDocsFunctionParameter = "FUNCTION";
inline constexpr std::string_view kDocsFunctionsTable = "FUNCTIONS";
inline constexpr std::string_view kDocsDocumentationTable = "DOCUMENTATION";
// The gateway, on logon connections: NYM_ECHO returns its parameters and
// tables unchanged, NYM_RAISE raises the exception named by parameter
// EXCEPTION, NYM_LIST_PROGRAMS fills table PROGRAMS with one line per
// registered program ID and its idle and busy servers.
inline constexpr std::string_view kEchoFunction = "NYM_ECHO";
inline constexpr std::string_view kRaiseFunction = "NYM_RAISE";
inline constexpr std::string_view kRaiseParameter = "EXCEPTION";
inline constexpr std::string_view kListFunction = "NYM_LIST_PROGRAMS";
inline constexpr std::string_view kListTable = "PROGRAMS";

}  // namespace nym::proto
