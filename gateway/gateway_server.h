// The listening side of the gateway: binds the configured address, accepts
// connections up to the limit, hands each to a handshake, and ends cleanly
// on SIGTERM or SIGINT (stop accepting, close every connection, let the
// event loop run out).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "context.h"

namespace nym::gw {

class GatewayServer {
public:
    // Binds and listens; error() is set when that fails.
    GatewayServer(asio::io_context &io, GatewayConfig config, std::optional<UsersTable> users);
    ~GatewayServer();

    const std::string &error() const { return error_; }
    std::uint16_t port() const;

    // Runs until a signal ends it. Returns the exit status.
    int run();

private:
    void accept_next();
    void on_accept(asio::ip::tcp::socket socket);
    // At the handshake limit, closes the connections that have been in
    // their handshake longest until there is room for one more.
    void make_room_for_handshake();
    // Logs the counts of repeated log lines once a window.
    void flush_log_next();
    void stop(int signal_number);

    asio::io_context &io_;
    GatewayContext context_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    asio::steady_timer log_flush_;
    asio::signal_set signals_;
    std::string error_;
};

}  // namespace nym::gw
