// A call to one of the gateway's own functions, decoded and owned, and the
// reply the function gives; both without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builtin_bytes.h"
#include "protocol.h"

namespace nym::gw {

struct OwnedParameter {
    std::string name;
    std::uint32_t type = 0;
    std::string value;
};

struct OwnedTable {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t width = 1;
    std::uint64_t lines = 0;
    std::string bytes;  // lines * width bytes once complete
};

struct BuiltinCall {
    std::string function;
    std::vector<OwnedParameter> parameters;
    std::vector<OwnedTable> tables;
    // The tables were larger than the gateway holds for its functions; their
    // bytes were read and dropped.
    bool tables_dropped = false;
    // They were dropped because the calls of all logon connections held
    // max_builtin_total_bytes at once (else: over max_builtin_table_bytes).
    bool dropped_for_total = false;
    // The table bytes' share of the gateway's pool.
    BuiltinHeld held{};
};

struct BuiltinReply {
    proto::Outcome outcome = proto::Outcome::ok;
    std::string key;
    std::string message;
    std::vector<OwnedParameter> parameters;
    std::vector<OwnedTable> tables;
    // The share of the pool of the call's bytes that the reply sends back.
    BuiltinHeld held{};
};

}  // namespace nym::gw
