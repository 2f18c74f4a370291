// A configured endpoint as Asio takes it, for the acceptors of the gateway
// and of its monitoring port.
#pragma once

#include <algorithm>
#include <asio/ip/tcp.hpp>

#include "endpoint.h"

namespace nym::gw {

inline asio::ip::tcp::endpoint to_asio(const Endpoint &where) {
    if (where.address.v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(where.address.bytes.begin(), where.address.bytes.end(), bytes.begin());
        return {asio::ip::address_v6(bytes), where.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::copy(where.address.bytes.begin(), where.address.bytes.begin() + 4, bytes.begin());
    return {asio::ip::address_v4(bytes), where.port};
}

}  // namespace nym::gw
