// The functions a server has installed (process-wide, kept across
// connections, shared by the threads of the process), and the library's own
// answer to the reserved documentation function.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "nym.h"
#include "protocol_keys.h"
#include "status.h"

namespace nym::net {

// The names of the documentation function, its tables and its parameter
// are the protocol's (proto::kDocsFunction and the rest, protocol_keys.h).

// Width of the name field at the front of each FUNCTIONS line.
inline constexpr std::size_t kDocsNameWidth = 30;
// Longest documentation text kept.
inline constexpr std::size_t kMaxDocumentationBytes = std::size_t{1} << 20;

// An installed function: never changed once installed (installing the name
// again replaces the whole entry), so a thread that found it may run it
// while another thread installs.
struct InstalledFunction {
    std::string name;
    // One of the two is set; the second is called with context.
    FunctionHandler handler = nullptr;
    FunctionHandlerContext context_handler = nullptr;
    void *context = nullptr;
    std::string documentation;

    std::int32_t call(ConnectionHandle handle) const {
        return handler != nullptr ? handler(handle) : context_handler(handle, context);
    }
};

// Installs or replaces. Exactly one of handler and context_handler is given.
Status install_function(const char *name, FunctionHandler handler, const char *documentation);
Status install_function(const char *name, FunctionHandlerContext handler, void *context,
                        const char *documentation);
std::shared_ptr<const InstalledFunction> find_function(std::string_view name);

class ServerConnection;
// Answers a call of proto::kDocsFunction on c.
Status answer_docs_call(ServerConnection &c);

}  // namespace nym::net
