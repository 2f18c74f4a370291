// The gateway's monitoring port (monitor_listen, --monitor): plain HTTP/1.1
// on the gateway's own event loop, GET only, one answer per connection.
// Bounded: a request head of at most kMaxRequestHead bytes, at most
// kMaxMonitorConnections connections at once (more are closed at once),
// and kMonitorReadTimeoutMs for the whole request to arrive.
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
inline constexpr std::uint32_t kMonitorReadTimeoutMs = 5'000;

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

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    std::shared_ptr<State> state_;
    std::string error_;
};

}  // namespace nym::gw
