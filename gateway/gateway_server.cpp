#include "gateway_server.h"

#include <asio/post.hpp>

#include "asio_endpoint.h"
#include "drain.h"
#include "frame_link.h"
#include "handshake.h"
#include "link_end.h"
#include "log.h"
#include "nym_version.h"
#include "refusal.h"
#include "tls_setup.h"

namespace nym::gw {
namespace {

// How many connections the kernel may hold before the gateway accepts them.
constexpr int kListenBacklog = 128;
// Pause after a failed accept before the next one.
constexpr int kAcceptRetryMs = 100;

}  // namespace

GatewayServer::GatewayServer(asio::io_context &io, SettingsSource source, GatewayConfig config,
                             std::optional<UsersTable> users)
    : io_(io),
      context_(io, std::move(config), std::move(users)),
      acceptor_(io),
      accept_retry_(io),
      log_flush_(io),
      signals_(io, SIGINT, SIGTERM),
      grace_(io),
      reloader_(context_, std::move(source)) {
    if (context_.config.tls != TlsMode::off) {
        auto tls = make_tls_context(context_.config);
        if (!tls.fault.empty()) {
            error_ = tls.fault;
            return;
        }
        for (const auto &warning : tls.warnings) log_line(LogLevel::warn, warning);
        context_.tls = std::move(tls.context);
    }
    const auto where = to_asio(context_.config.listen);
    std::error_code error;
    acceptor_.open(where.protocol(), error);
    if (!error) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(where, error);
    if (!error) acceptor_.listen(kListenBacklog, error);
    if (error) {
        error_ = "cannot listen on " + to_string(context_.config.listen) + ": " + error.message();
        return;
    }
    if (context_.config.monitor_listen) {
        monitor_ = std::make_unique<MonitorServer>(io, context_, *context_.config.monitor_listen);
        if (!monitor_->error().empty()) error_ = monitor_->error();
    }
}

GatewayServer::~GatewayServer() {
    context_.passwords.join();
}

std::uint16_t GatewayServer::port() const {
    std::error_code error;
    const auto local = acceptor_.local_endpoint(error);
    return error ? 0 : local.port();
}

std::uint16_t GatewayServer::monitor_port() const {
    return monitor_ ? monitor_->port() : 0;
}

int GatewayServer::run() {
    wait_for_stop_signal();
    reloader_.start();
    context_.counters.listening = to_string(Endpoint{context_.config.listen.address, port()});
    if (monitor_)
        context_.counters.monitoring =
            to_string(Endpoint{context_.config.monitor_listen->address, monitor_->port()});
    // The first line: what runs, where, and how it takes connections.
    log_line("nymgw " NYM_VERSION " starting: listen " + context_.counters.listening + ", " +
             tls_mode_text(context_.config) + ", monitor " +
             (monitor_ ? context_.counters.monitoring : std::string("off")));
    log_line(
        "listening on " + to_string(Endpoint{context_.config.listen.address, port()}) +
        (context_.users ? " (" + std::to_string(context_.users->size()) + " users)" : " (no users file)"));
    if (monitor_) {
        log_line("monitoring on " +
                 to_string(Endpoint{context_.config.monitor_listen->address, monitor_->port()}));
        monitor_->start();
    }
    accept_next();
    flush_log_next();
    // SIGHUP is held back while no loop waits for it (reload.h).
    let_reload_signal_through();
    io_.run();
    hold_reload_signal();
    // A password check may still be running; its answer comes back to the
    // loop, and must run (on a closed link) before the links go away.
    context_.passwords.join();
    io_.restart();
    io_.run();
    flush_peer_log(true);
    log_line("stopped");
    return 0;
}

void GatewayServer::accept_next() {
    acceptor_.async_accept([this](const std::error_code &error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!error) {
            on_accept(std::move(socket));
            return accept_next();
        }
        // Out of descriptors or memory: accepting again at once would fail
        // again at once, in a tight loop. Wait a little first.
        log_line(LogLevel::error, "accept failed: " + error.message());
        accept_retry_.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        accept_retry_.async_wait([this](const std::error_code &waited) {
            if (!waited && acceptor_.is_open()) accept_next();
        });
    });
}

void GatewayServer::flush_log_next() {
    log_flush_.expires_after(std::chrono::milliseconds(kPeerLogWindowMs));
    log_flush_.async_wait([this](const std::error_code &error) {
        // A wait that ran out just before stop() cancelled it still comes
        // here without an error: it must not arm the timer again, or the
        // loop would never run out.
        if (error || !acceptor_.is_open()) return;
        flush_peer_log();
        flush_log_next();
    });
}

void GatewayServer::on_accept(asio::ip::tcp::socket socket) {
    std::error_code ended;
    const auto remote = socket.remote_endpoint(ended);
    if (ended) {
        // Reset by the peer while it waited to be accepted: there is no
        // address to check, and nobody to answer.
        log_peer_line({}, "ended before accepted",
                      "dropped a connection that ended before it was accepted: " + ended.message());
        return;
    }
    auto link = std::make_shared<FrameLink>(std::move(socket), remote, context_.config.max_frame_size,
                                            context_.links);
    const auto &config = context_.config;
    const std::string address = to_string(link->peer_address());
    // A balancer's connection is judged by the client its PROXY header
    // names, once that has come (Handshake).
    const bool proxied = config.proxy_protocol_from.allows(link->peer_address());
    if (!proxied && !config.allowed_callers.allows(link->peer_address()) &&
        !config.allowed_servers.allows(link->peer_address())) {
        log_peer_line(address, "refused", "refused " + link->peer() + ": address not allowed");
        return link->close("address not allowed");
    }
    if (!make_room_for_handshake()) {
        const std::string reason = "too many connections in their handshake (max_handshakes " +
                                   std::to_string(std::min(config.max_handshakes, config.max_connections)) +
                                   "), all of them waiting for their password checks";
        log_peer_line(address, "refused", "refused " + link->peer() + ": " + reason);
        return end_link(*link, context_.counters, proto::FrameType::error, key::limit, reason);
    }
    if (context_.links.size() >= config.max_connections) {
        const std::string reason =
            "too many connections (max_connections " + std::to_string(config.max_connections) + ")";
        log_peer_line(address, "refused", "refused " + link->peer() + ": " + reason);
        // Our preamble and an ERROR (before the peer has sent a byte, the
        // link is taken to be plain), so that a library can tell why.
        return end_link(*link, context_.counters, proto::FrameType::error, key::limit, reason);
    }
    context_.links.add(link);
    std::make_shared<Handshake>(context_, std::move(link), proxied)->start();
}

bool GatewayServer::make_room_for_handshake() {
    const auto &config = context_.config;
    const std::size_t limit = std::min(config.max_handshakes, config.max_connections);
    while (context_.links.handshakes() >= limit) {
        auto chosen = context_.links.handshake_to_close();
        if (!chosen) return false;
        // It no longer counts against either limit, even while its last
        // frame is on its way.
        context_.links.remove(chosen.get());
        const std::string limit_text = "max_handshakes " + std::to_string(limit);
        log_peer_line(to_string(chosen->peer_address()), "made room",
                      "closed " + chosen->peer() + ": made room for a newer connection (" + limit_text + ")");
        if (chosen->closing()) {
            chosen->close(chosen->close_reason());
            continue;
        }
        const std::string reason =
            "closed to make room for a newer connection: too many connections in "
            "their handshake (" +
            limit_text + ")";
        end_link(*chosen, context_.counters, proto::FrameType::error, key::limit, reason);
    }
    return true;
}

void GatewayServer::wait_for_stop_signal() {
    signals_.async_wait([this](const std::error_code &error, int signal_number) {
        if (!error) on_stop_signal(signal_number);
    });
}

void GatewayServer::on_stop_signal(int signal_number) {
    const std::string signal_text = "signal " + std::to_string(signal_number);
    if (!context_.stopping) {
        begin_stop(signal_number);
    } else if (!cut_) {
        log_line(LogLevel::warn, "stopping at once on " + signal_text + ": cutting " +
                                     std::to_string(context_.links.size()) + " connections");
        cut(signal_text + " again");
    } else {
        // Cut already: the last frames still on their way do not hold the
        // gateway either.
        log_line(LogLevel::warn, "closing " + std::to_string(context_.links.size()) +
                                     " connections without their last frames on " + signal_text);
        context_.links.close_all_now(kGatewayStopping);
    }
    if (context_.links.size() == 0) return;
    wait_for_stop_signal();
}

void GatewayServer::begin_stop(int signal_number) {
    log_line("stopping on signal " + std::to_string(signal_number));
    context_.stopping = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    reloader_.stop();
    // Waiting password checks are dropped: their logons are refused below.
    context_.passwords.stop();
    log_flush_.cancel();
    context_.links.when_empty([this] { stopped(); });
    const std::uint32_t grace = context_.config.shutdown_grace_ms;
    if (grace == 0) return cut("no shutdown grace");
    const auto targets = context_.drain.live();
    log_line("letting running calls finish for at most " + std::to_string(grace) + " ms (" +
             std::to_string(context_.links.size()) + " connections open)");
    for (const auto &target : targets) target->drain();
    if (context_.links.size() == 0) return;
    grace_.expires_after(std::chrono::milliseconds(grace));
    grace_.async_wait([this, grace](const std::error_code &error) {
        if (error || cut_ || context_.links.size() == 0) return;
        const std::string why = "the shutdown grace of " + std::to_string(grace) + " ms is over";
        log_line(LogLevel::warn, why + ": cutting " + std::to_string(context_.links.size()) + " connections");
        cut(why);
    });
}

void GatewayServer::cut(const std::string &why) {
    cut_ = true;
    grace_.cancel();
    for (const auto &target : context_.drain.live()) target->cut(why);
    // What no target holds: connections in their handshake.
    context_.links.close_all(farewell_frame(context_.counters, proto::FrameType::error), kGatewayStopping);
}

void GatewayServer::stopped() {
    // Posted: the last link may be closing inside one of its own handlers.
    asio::post(io_, [this] {
        grace_.cancel();
        // Until now /healthz has said that the gateway stops.
        if (monitor_) monitor_->stop();
        std::error_code ignored;
        signals_.cancel(ignored);
    });
}

}  // namespace nym::gw
