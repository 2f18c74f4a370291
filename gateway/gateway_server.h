// The listening side of the gateway: binds the configured address, accepts
// connections up to the limit, hands each to a handshake, reloads its
// settings on SIGHUP, and ends cleanly on SIGTERM or SIGINT: it stops
// accepting, drains what runs for at most shutdown_grace_ms (drain.h), cuts
// the rest, and lets the event loop run out. A second signal cuts at once.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "context.h"
#include "gateway_settings.h"
#include "monitor_server.h"
#include "reload.h"

namespace nym::gw {

class GatewayServer {
public:
    // Binds and listens; error() is set when that fails.
    // source: where the settings came from, to read them again on SIGHUP.
    GatewayServer(asio::io_context &io, SettingsSource source, GatewayConfig config,
                  std::optional<UsersTable> users);
    ~GatewayServer();

    const std::string &error() const { return error_; }
    std::uint16_t port() const;
    // The monitoring port's; 0 when there is none.
    std::uint16_t monitor_port() const;

    // Runs until a signal ends it. Returns the exit status.
    int run();

private:
    void accept_next();
    void on_accept(asio::ip::tcp::socket socket);
    // At the handshake limit, closes connections in their handshake until
    // there is room for one more (LinkTracker::handshake_to_close says
    // which); false when none may be closed.
    bool make_room_for_handshake();
    // Logs the counts of repeated log lines once a window.
    void flush_log_next();
    void wait_for_stop_signal();
    void on_stop_signal(int signal_number);
    // The first signal: no more connections, no more handshakes, and what
    // runs is drained for the grace.
    void begin_stop(int signal_number);
    // Ends every connection that is left; why says what ended the grace.
    void cut(const std::string &why);
    // Once no connection is left: the loop's last waits end.
    void stopped();

    asio::io_context &io_;
    GatewayContext context_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    asio::steady_timer log_flush_;
    asio::signal_set signals_;
    asio::steady_timer grace_;
    Reloader reloader_;
    std::unique_ptr<MonitorServer> monitor_;
    bool cut_ = false;
    std::string error_;
};

}  // namespace nym::gw
