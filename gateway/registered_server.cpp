#include "registered_server.h"

#include "log.h"
#include "program_caller.h"
#include "refusal.h"
#include "session.h"

namespace nym::gw {

registered_server::registered_server(gateway_context &context, std::shared_ptr<frame_link> link,
                                     std::string program)
    : context_(context), link_(std::move(link)), program_(std::move(program)), idle_timer_(context.io) {}

void registered_server::start() {
    last_heard_ = std::chrono::steady_clock::now();
    link_->send(empty_frame(proto::FrameType::registered));
    auto waiter = context_.registry.add_server(program_, shared_from_this());
    const auto counts = context_.registry.counts(program_);
    log_line("registered program " + program_ + " from " + link_->peer() + " (" +
             std::to_string(counts.idle) + " idle, " + std::to_string(counts.busy) + " busy)");
    read_next();
    if (waiter) return session::begin(context_, std::move(waiter), shared_from_this());
    schedule_idle_check();
}

void registered_server::pair(std::shared_ptr<session> paired, std::uint8_t codecs) {
    paired_ = true;
    session_ = std::move(paired);
    idle_timer_.cancel();
    link_->allow_codecs(codecs);
    link_->send(paired_frame(proto::FrameType::session, link_->peer_features(), codecs,
                             context_.config.max_frame_size));
}

void registered_server::read_next() {
    if (reading_ || !link_->is_open()) return;
    reading_ = true;
    link_->read_frame([self = shared_from_this()](read_result result) {
        self->reading_ = false;
        self->on_frame(std::move(result));
    });
}

void registered_server::on_frame(read_result result) {
    if (paired_) {
        // A late PONG to an idle check is not part of the session.
        if (result.what == read_result::kind::frame && result.header.type == proto::FrameType::pong)
            return read_next();
        if (auto paired = session_) paired->from_server(std::move(result));
        return;
    }
    on_idle_frame(result);
}

void registered_server::on_idle_frame(const read_result &result) {
    if (result.what == read_result::kind::closed)
        return drop("connection ended (" + result.reason + ")", false);
    if (result.what == read_result::kind::bad) return drop("protocol error: " + result.reason, true);
    last_heard_ = std::chrono::steady_clock::now();
    switch (result.header.type) {
        case proto::FrameType::pong:
            return read_next();
        case proto::FrameType::ping:
            link_->send(empty_frame(proto::FrameType::pong));
            return read_next();
        default:
            return drop(std::string("protocol error: ") + proto::frame_type_name(result.header.type) +
                            " from an idle server",
                        true);
    }
}

void registered_server::schedule_idle_check() {
    idle_timer_.expires_after(std::chrono::milliseconds(context_.config.idle_check_interval_ms));
    idle_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (!error && !self->paired_ && self->link_->is_open()) self->check_alive();
    });
}

void registered_server::check_alive() {
    const auto silent = std::chrono::steady_clock::now() - last_heard_;
    if (silent >= std::chrono::milliseconds(context_.config.idle_timeout_ms))
        return drop("no answer to PING within " + std::to_string(context_.config.idle_timeout_ms) + " ms",
                    false);
    link_->send(empty_frame(proto::FrameType::ping));
    schedule_idle_check();
}

void registered_server::drop(const std::string &reason, bool tell_peer) {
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
