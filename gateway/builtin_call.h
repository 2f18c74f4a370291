// A call to one of the gateway's own functions, decoded and owned, and the
// reply the function gives; both without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

namespace nym::gw {

struct owned_parameter {
    std::string name;
    std::uint32_t type = 0;
    std::string value;
};

struct owned_table {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t width = 1;
    std::uint64_t lines = 0;
    std::string bytes;  // lines * width bytes once complete
};

struct builtin_call {
    std::string function;
    std::vector<owned_parameter> parameters;
    std::vector<owned_table> tables;
    // The tables were larger than the gateway holds for its functions; their
    // bytes were read and dropped.
    bool tables_dropped = false;
};

struct builtin_reply {
    proto::Outcome outcome = proto::Outcome::ok;
    std::string key;
    std::string message;
    std::vector<owned_parameter> parameters;
    std::vector<owned_table> tables;
};

}  // namespace nym::gw
