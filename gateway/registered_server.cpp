/*
 * Keeps a server connection registered while it is idle, and hands it to a session when a caller
 * needs it. start() either begins a session at once or arms the timer; from then on
 * schedule_idle_check and check_alive call each other in turn, with one PING a round. Once paired_
 * is set, the idle checks and drain leave the connection alone. The ends of an idle registration
 * meet in drop, which acts once.
 */
#include "registered_server.h"

#include "link_end.h"
#include "log.h"
#include "program_caller.h"
#include "refusal.h"
#include "session.h"

namespace nym::gw {

RegisteredServer::RegisteredServer(GatewayContext &context, std::shared_ptr<FrameLink> link,
                                   std::string program, PeerIdentity identity)
    : ProgramRole(context, std::move(link), std::move(program), std::move(identity), proto::Peer::server,
                  proto::FrameType::session) {}

void RegisteredServer::start() {
    own_link();
    // Sent before the registry is entered, because a waiting caller can start a session further
    // down, and the server must hear REGISTERED first.
    link_->send(empty_frame(proto::FrameType::registered));
    auto waiter = context_.registry.add_server(program_, self<RegisteredServer>());
    // Read after add_server, so this server is included: a first server that meets a waiting
    // caller is logged as 0 idle, 1 busy.
    const auto counts = context_.registry.counts(program_);
    context_.counters.calls.track(
        program_, std::chrono::steady_clock::now(),
        [this](std::string_view program) { return context_.registry.counts(program).registered() > 0; });
    log_line("registered program " + program_ + " from " + who() + " (" + std::to_string(counts.idle) +
             " idle, " + std::to_string(counts.busy) + " busy)");
    context_.drain.add(self<RegisteredServer>());
    link_->read_next();
    // A server paired at once gets no idle check; the timer is never armed for it.
    if (waiter) return Session::begin(context_, std::move(waiter), self<RegisteredServer>());
    schedule_idle_check();
}

void RegisteredServer::on_own_batch(ReadBatch batch) {
    switch (batch.what) {
        case ReadBatch::Kind::closed:
            return drop("connection ended (" + batch.reason + ")", {}, LogLevel::info);
        case ReadBatch::Kind::bad:
            return drop("protocol error: " + batch.reason, key::protocol);
        case ReadBatch::Kind::timed_out:
            return drop("protocol error: " + batch.reason, key::protocol);
        case ReadBatch::Kind::frame:
        case ReadBatch::Kind::frames:
            // PING and PONG are the link's; an idle server sends nothing else.
            return drop(std::string("protocol error: ") + proto::frame_type_name(batch.header.type) +
                            " from an idle server",
                        key::protocol);
    }
}

void RegisteredServer::schedule_idle_check() {
    timer_.expires_after(std::chrono::milliseconds(context_.config.idle_check_interval_ms));
    // The handler holds a shared pointer, so the object outlives the wait. Cancelling gives an
    // error, which ends the round; paired_ and is_open cover a timer that had already expired when
    // the state changed.
    timer_.async_wait([self = self<RegisteredServer>()](const std::error_code &error) {
        if (!error && !self->paired_ && self->link_->is_open()) self->check_alive();
    });
}

void RegisteredServer::check_alive() {
    // Any whole frame counts as an answer, the PONG to the last check as
    // much as a PING of the server's own.
    const auto silent = std::chrono::steady_clock::now() - link_->last_heard();
    // Silence is only measured at a check, so a drop can come up to about one interval late. With
    // checks every 10 s and a timeout of 25 s, a server last heard at 0 s passes at 10 and 20 s
    // and is dropped at 30 s.
    if (silent >= std::chrono::milliseconds(context_.config.idle_timeout_ms))
        return drop("no answer to PING within " + std::to_string(context_.config.idle_timeout_ms) + " ms");
    link_->send(empty_frame(proto::FrameType::ping));
    schedule_idle_check();
}

void RegisteredServer::drain() {
    if (paired_) return;
    drop(kGatewayStopping, key::closed, LogLevel::info);
}

void RegisteredServer::drop(const std::string &reason, std::string_view error_key, LogLevel level) {
    // The read pending when the gateway closes the link ends too; the
    // registration has ended already.
    if (dropped_) return;
    dropped_ = true;
    timer_.cancel();
    // Removed before the counts are read, so the log shows what remains, and before the link
    // closes, so no caller is given a server that is going.
    context_.registry.remove_idle(program_, this);
    const auto counts = context_.registry.counts(program_);
    log_line(level, "dropped registration of program " + program_ + " from " + who() + ": " + reason + " (" +
                        std::to_string(counts.idle) + " idle, " + std::to_string(counts.busy) + " busy)");
    if (!error_key.empty())
        end_link(*link_, context_.counters, proto::FrameType::error, error_key, reason);
    else
        link_->close(reason);
}

}  // namespace nym::gw
