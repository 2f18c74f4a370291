// The gateway's monitoring port (monitor_listen, --monitor): plain HTTP/1.1
// on the gateway's own event loop, GET only, one answer per connection,
// only for requests whose Host the port serves (check_monitor_host).
// Bounded: a request head of at most kMaxRequestHead bytes, at most
// kMaxMonitorConnections connections at once, kMonitorHeadTimeoutMs for
// the request head to arrive and kMonitorWriteTimeoutMs for the answer to
// be taken. Past the connection limit a new connection makes room: the one
// that has waited longest for its head, from the address that holds the
// most such, is closed. So idle sockets can hold the port no longer than
// it takes a new request to come, and a health check from its own address
// is answered however many sockets another address keeps open.
//   /healthz  "ok" with 200 while the gateway accepts, 503 while it stops
//   /metrics  counters and gauges in the Prometheus text format
//   /status   programs, servers, sessions and waiting callers as JSON
//   /         the same as a small HTML page
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "context.h"
#include "endpoint.h"

namespace nym::gw {

inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
inline constexpr std::size_t kMaxMonitorConnections = 16;
// A health check sends its request at once; a socket that stays silent
// for this long only holds a place.
inline constexpr std::uint32_t kMonitorHeadTimeoutMs = 2'000;
inline constexpr std::uint32_t kMonitorWriteTimeoutMs = 5'000;

class MonitorServer {
public:
    // Binds and listens on where; error() is set when that fails.
    MonitorServer(asio::io_context &io, GatewayContext &context, const Endpoint &where);
    ~MonitorServer();

    const std::string &error() const { return error_; }
    std::uint16_t port() const;

    void start();
    // Stops accepting and closes the open connections.
    void stop();

    // Shared with the connections, which may outlive a stop.
    struct State;

private:
    void accept_next();
    // At the limit, closes the connection that makes room for a new one;
    // false when every connection is already being answered.
    bool make_room();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    std::shared_ptr<State> state_;
    std::string error_;
};

}  // namespace nym::gw
