#include "registered_server.h"

#include "log.h"
#include "program_caller.h"
#include "refusal.h"
#include "session.h"

namespace nym::gw {

RegisteredServer::RegisteredServer(GatewayContext &context, std::shared_ptr<FrameLink> link,
                                   std::string program)
    : context_(context), link_(std::move(link)), program_(std::move(program)), idle_timer_(context.io) {}

void RegisteredServer::start() {
    link_->set_frame_timeout(std::chrono::milliseconds(context_.config.frame_timeout_ms));
    last_heard_ = std::chrono::steady_clock::now();
    link_->send(empty_frame(proto::FrameType::registered));
    auto waiter = context_.registry.add_server(program_, shared_from_this());
    const auto counts = context_.registry.counts(program_);
    log_line("registered program " + program_ + " from " + link_->peer() + " (" +
             std::to_string(counts.idle) + " idle, " + std::to_string(counts.busy) + " busy)");
    read_next();
    if (waiter) return Session::begin(context_, std::move(waiter), shared_from_this());
    schedule_idle_check();
}

void RegisteredServer::pair(std::shared_ptr<Session> paired, std::uint8_t codecs) {
    paired_ = true;
    session_ = std::move(paired);
    idle_timer_.cancel();
    link_->allow_codecs(codecs);
    link_->send(paired_frame(proto::FrameType::session, link_->peer_features(), codecs,
                             context_.config.max_frame_size));
}

void RegisteredServer::read_next() {
    if (reading_ || !link_->is_open()) return;
    reading_ = true;
    // A relay read, so that the frame that is being read when the session
    // begins has frame_timeout_ms to arrive whole, as all session frames.
    link_->relay_read(proto::Peer::server, [self = shared_from_this()](RelayBatch batch) {
        self->reading_ = false;
        self->on_batch(std::move(batch));
    });
}

void RegisteredServer::on_batch(RelayBatch batch) {
    if (paired_) {
        if (auto paired = session_) paired->server_batch(std::move(batch));
        return;
    }
    on_idle_batch(batch);
}

void RegisteredServer::on_idle_batch(const RelayBatch &batch) {
    switch (batch.what) {
        case RelayBatch::Kind::closed:
            return drop("connection ended (" + batch.reason + ")", false);
        case RelayBatch::Kind::bad:
            return drop("protocol error: " + batch.reason, true);
        case RelayBatch::Kind::timed_out:
            return drop("protocol error: no whole frame within " +
                            std::to_string(context_.config.frame_timeout_ms) + " ms of its first byte",
                        true);
        case RelayBatch::Kind::kept:
        case RelayBatch::Kind::frames:
            break;
    }
    last_heard_ = std::chrono::steady_clock::now();
    switch (batch.header.type) {
        case proto::FrameType::pong:
            if (batch.what == RelayBatch::Kind::kept) return read_next();
            break;
        case proto::FrameType::ping:
            if (batch.what != RelayBatch::Kind::kept) break;
            link_->send(empty_frame(proto::FrameType::pong));
            return read_next();
        default:
            break;
    }
    drop(std::string("protocol error: ") + proto::frame_type_name(batch.header.type) + " from an idle server",
         true);
}

void RegisteredServer::schedule_idle_check() {
    idle_timer_.expires_after(std::chrono::milliseconds(context_.config.idle_check_interval_ms));
    idle_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (!error && !self->paired_ && self->link_->is_open()) self->check_alive();
    });
}

void RegisteredServer::check_alive() {
    const auto silent = std::chrono::steady_clock::now() - last_heard_;
    if (silent >= std::chrono::milliseconds(context_.config.idle_timeout_ms))
        return drop("no answer to PING within " + std::to_string(context_.config.idle_timeout_ms) + " ms",
                    false);
    link_->send(empty_frame(proto::FrameType::ping));
    schedule_idle_check();
}

void RegisteredServer::drop(const std::string &reason, bool tell_peer) {
    idle_timer_.cancel();
    context_.registry.remove_idle(program_, this);
    const auto counts = context_.registry.counts(program_);
    log_line("dropped registration of program " + program_ + " from " + link_->peer() + ": " + reason + " (" +
             std::to_string(counts.idle) + " idle, " + std::to_string(counts.busy) + " busy)");
    if (tell_peer)
        link_->send_and_close(refusal_frame(proto::FrameType::error, key::protocol, reason), reason);
    else
        link_->close(reason);
}

}  // namespace nym::gw
