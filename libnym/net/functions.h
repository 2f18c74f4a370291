// The functions a server has installed (process-wide, kept across
// connections), and the library's own answer to the reserved documentation
// function.
#pragma once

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

struct InstalledFunction {
    std::string name;
    FunctionHandler handler = nullptr;
    std::string documentation;
};

// Installs or replaces.
Status install_function(const char *name, FunctionHandler handler, const char *documentation);
const InstalledFunction *find_function(std::string_view name);

class ServerConnection;
// Answers a call of proto::kDocsFunction on c.
Status answer_docs_call(ServerConnection &c);

}  // namespace nym::net
