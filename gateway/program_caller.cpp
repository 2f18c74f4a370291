#include "program_caller.h"

#include "log.h"
#include "refusal.h"
#include "registered_server.h"
#include "session.h"

namespace nym::gw {

program_caller::program_caller(gateway_context &context, std::shared_ptr<frame_link> link,
                               std::string program)
    : context_(context), link_(std::move(link)), program_(std::move(program)), wait_timer_(context.io) {}

void program_caller::start() {
    if (auto server = context_.registry.take_idle(program_))
        return session::begin(context_, shared_from_this(), std::move(server));
    const auto counts = context_.registry.counts(program_);
    if (counts.registered() == 0 &&
        !context_.registry.ended_recently(program_, std::chrono::steady_clock::now(),
                                          std::chrono::milliseconds(context_.config.reregister_grace_ms)))
        return refuse(key::not_registered, "program " + program_ + " is not registered at the gateway");
    if (context_.config.busy_wait_ms == 0)
        return refuse(key::busy,
                      "all " + std::to_string(counts.busy) + " servers of program " + program_ + " are busy");
    wait_for_server();
}

void program_caller::wait_for_server() {
    context_.registry.add_waiter(program_, shared_from_this());
    log_line("caller " + link_->peer() + " waits for a server of program " + program_ + " (all " +
             std::to_string(context_.registry.counts(program_).busy) + " busy)");
    wait_timer_.expires_after(std::chrono::milliseconds(context_.config.busy_wait_ms));
    wait_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (!error && !self->paired_) self->give_up_waiting();
    });
    // A read while waiting notices a caller that gives up and closes.
    read_next();
}

void program_caller::give_up_waiting() {
    if (!context_.registry.remove_waiter(program_, this)) return;
    refuse(key::busy, "all servers of program " + program_ + " stayed busy for " +
                          std::to_string(context_.config.busy_wait_ms) + " ms");
}

void program_caller::pair(std::shared_ptr<session> paired, std::uint8_t codecs) {
    paired_ = true;
    session_ = std::move(paired);
    wait_timer_.cancel();
    link_->allow_codecs(codecs);
    link_->send(paired_frame(proto::FrameType::opened, link_->peer_features(), codecs));
}

void program_caller::read_next() {
    if (reading_ || !link_->is_open()) return;
    reading_ = true;
    link_->read_frame([self = shared_from_this()](read_result result) {
        self->reading_ = false;
        self->on_frame(std::move(result));
    });
}

void program_caller::on_frame(read_result result) {
    if (paired_) {
        if (auto paired = session_) paired->from_caller(std::move(result));
        return;
    }
    // Still waiting: the caller may only wait or go.
    wait_timer_.cancel();
    const bool waited = context_.registry.remove_waiter(program_, this);
    if (!waited) return;
    if (result.what == read_result::kind::frame) {
        const std::string reason =
            std::string("protocol error: ") + proto::frame_type_name(result.header.type) + " before OPENED";
        log_line("closed caller " + link_->peer() + " waiting for program " + program_ + ": " + reason);
        return link_->send_and_close(refusal_frame(proto::FrameType::error, key::protocol, reason), reason);
    }
    log_line("caller " + link_->peer() + " stopped waiting for program " + program_ + ": " + result.reason);
    link_->close(result.reason);
}

void program_caller::refuse(std::string_view key, const std::string &message) {
    // A caller may open again and again; its refusals are limited per address.
    log_peer_line(to_string(link_->peer_address()), "refused caller",
                  "refused caller " + link_->peer() + ": " + message);
    link_->send_and_close(refusal_frame(proto::FrameType::refused, key, message), message);
}

}  // namespace nym::gw
