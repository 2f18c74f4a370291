#include "program_caller.h"

#include "log.h"
#include "refusal.h"
#include "registered_server.h"
#include "session.h"

namespace nym::gw {

ProgramCaller::ProgramCaller(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program)
    : context_(context), link_(std::move(link)), program_(std::move(program)), wait_timer_(context.io) {}

void ProgramCaller::start() {
    link_->set_frame_timeout(std::chrono::milliseconds(context_.config.frame_timeout_ms));
    if (auto server = context_.registry.take_idle(program_))
        return Session::begin(context_, shared_from_this(), std::move(server));
    const auto counts = context_.registry.counts(program_);
    if (program_gone())
        return refuse(key::not_registered, "program " + program_ + " is not registered at the gateway");
    if (context_.config.busy_wait_ms == 0)
        return refuse(key::busy,
                      "all " + std::to_string(counts.busy) + " servers of program " + program_ + " are busy");
    wait_for_server();
}

bool ProgramCaller::program_gone() const {
    return context_.registry.counts(program_).registered() == 0 &&
           !context_.registry.ended_recently(program_, std::chrono::steady_clock::now(),
                                             std::chrono::milliseconds(context_.config.reregister_grace_ms));
}

void ProgramCaller::wait_for_server() {
    context_.registry.add_waiter(program_, shared_from_this());
    log_line("caller " + link_->peer() + " waits for a server of program " + program_ + " (all " +
             std::to_string(context_.registry.counts(program_).busy) + " busy)");
    give_up_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(context_.config.busy_wait_ms);
    arm_wait_timer();
    // A read while waiting notices a caller that gives up and closes.
    read_next();
}

void ProgramCaller::arm_wait_timer() {
    auto wake = give_up_at_;
    if (context_.registry.counts(program_).registered() == 0) {
        // Only a server coming back is waited for, and only for its grace.
        if (const auto ended = context_.registry.last_session_end(program_))
            wake = std::min(wake, *ended + std::chrono::milliseconds(context_.config.reregister_grace_ms) +
                                      std::chrono::milliseconds(1));
    }
    wait_timer_.expires_at(wake);
    wait_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (!error && !self->paired_) self->on_wait_timer();
    });
}

void ProgramCaller::on_wait_timer() {
    if (std::chrono::steady_clock::now() >= give_up_at_) return give_up_waiting();
    program_changed();
}

void ProgramCaller::program_changed() {
    if (paired_ || !link_->is_open()) return;
    if (program_gone()) return give_up_gone();
    arm_wait_timer();
}

void ProgramCaller::give_up_waiting() {
    if (!context_.registry.remove_waiter(program_, this)) return;
    refuse(key::busy, "all servers of program " + program_ + " stayed busy for " +
                          std::to_string(context_.config.busy_wait_ms) + " ms");
}

void ProgramCaller::give_up_gone() {
    if (!context_.registry.remove_waiter(program_, this)) return;
    wait_timer_.cancel();
    refuse(key::not_registered, "program " + program_ + " is not registered at the gateway");
}

void ProgramCaller::pair(std::shared_ptr<Session> paired, std::uint8_t codecs) {
    paired_ = true;
    session_ = std::move(paired);
    wait_timer_.cancel();
    link_->allow_codecs(codecs);
    link_->send(paired_frame(proto::FrameType::opened, link_->peer_features(), codecs,
                             context_.config.max_frame_size));
}

void ProgramCaller::read_next() {
    if (reading_ || !link_->is_open()) return;
    reading_ = true;
    link_->relay_read(proto::Peer::caller, [self = shared_from_this()](RelayBatch batch) {
        self->reading_ = false;
        self->on_batch(std::move(batch));
    });
}

void ProgramCaller::on_batch(RelayBatch batch) {
    if (paired_) {
        if (auto paired = session_) paired->caller_batch(std::move(batch));
        return;
    }
    // Still waiting: the caller may only wait or go.
    wait_timer_.cancel();
    const bool waited = context_.registry.remove_waiter(program_, this);
    if (!waited) return;
    std::string reason;
    switch (batch.what) {
        case RelayBatch::Kind::frames:
        case RelayBatch::Kind::kept:
            reason = std::string("protocol error: ") + proto::frame_type_name(batch.header.type) +
                     " before OPENED";
            break;
        case RelayBatch::Kind::timed_out:
            reason = "protocol error: no whole frame within " +
                     std::to_string(context_.config.frame_timeout_ms) + " ms of its first byte";
            break;
        case RelayBatch::Kind::closed:
        case RelayBatch::Kind::bad:
            log_line("caller " + link_->peer() + " stopped waiting for program " + program_ + ": " +
                     batch.reason);
            return link_->close(batch.reason);
    }
    log_line("closed caller " + link_->peer() + " waiting for program " + program_ + ": " + reason);
    link_->send_and_close(refusal_frame(proto::FrameType::error, key::protocol, reason), reason);
}

void ProgramCaller::refuse(std::string_view key, const std::string &message) {
    // A caller may open again and again; its refusals are limited per address.
    log_peer_line(to_string(link_->peer_address()), "refused caller",
                  "refused caller " + link_->peer() + ": " + message);
    link_->send_and_close(refusal_frame(proto::FrameType::refused, key, message), message);
}

}  // namespace nym::gw
