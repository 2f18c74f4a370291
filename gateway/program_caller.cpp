/*
 * Takes a caller that has opened a program to its end: start() hands it to an idle server, refuses
 * it, or enters it among the registry's waiters with a timer armed. After that the timer, a change
 * in the program's servers, a stopping gateway or something read from the link can end the wait.
 * The waiter entry is what these ways out share: the one that removes it answers or closes the
 * caller, and one that finds it gone does nothing.
 */
#include "program_caller.h"

#include "link_end.h"
#include "log.h"
#include "refusal.h"
#include "registered_server.h"
#include "session.h"

namespace nym::gw {

ProgramCaller::ProgramCaller(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program,
                             PeerIdentity identity)
    : ProgramRole(context, std::move(link), std::move(program), std::move(identity), proto::Peer::caller,
                  proto::FrameType::opened) {}

void ProgramCaller::start() {
    // Comes first, so that the frame timeout and the batch handler are in place whichever way
    // start() goes on.
    own_link();
    if (auto server = context_.registry.take_idle(program_))
        return Session::begin(context_, self<ProgramCaller>(), std::move(server));
    const auto counts = context_.registry.counts(program_);
    if (program_gone())
        return refuse(key::not_registered, "program " + program_ + " is not registered at the gateway");
    // A wait of 0 ms turns waiting off, also for a program whose server may be coming back.
    if (context_.config.busy_wait_ms == 0)
        return refuse(key::busy,
                      "all " + std::to_string(counts.busy) + " servers of program " + program_ + " are busy");
    // One program's backlog must not take the connections that the callers
    // of other programs need.
    if (const auto limit = waiting_per_program_limit(context_.config);
        context_.registry.waiting(program_) >= limit)
        return refuse(key::limit, "too many callers wait for program " + program_ +
                                      " (max_waiting_per_program " + std::to_string(limit) + ")");
    // The limit was compared before this caller is added: with a limit of 5 the fifth waiter is
    // taken and the sixth refused.
    wait_for_server();
}

bool ProgramCaller::program_gone() const {
    return context_.registry.counts(program_).registered() == 0 &&
           !context_.registry.ended_recently(program_, std::chrono::steady_clock::now(),
                                             std::chrono::milliseconds(context_.config.reregister_grace_ms));
}

void ProgramCaller::wait_for_server() {
    context_.registry.add_waiter(program_, self<ProgramCaller>());
    context_.drain.add(self<ProgramCaller>());
    log_line("caller " + who() + " waits for a server of program " + program_ + " (all " +
             std::to_string(context_.registry.counts(program_).busy) + " busy)");
    // Copied so that the refusal names the length this wait really had.
    busy_wait_ms_ = context_.config.busy_wait_ms;
    // Set once per wait: arming the timer again never moves this deadline.
    give_up_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_wait_ms_);
    arm_wait_timer();
    // A read while waiting notices a caller that gives up and closes.
    link_->read_next();
}

void ProgramCaller::arm_wait_timer() {
    auto wake = give_up_at_;
    // With a wait of 30000 ms, a grace of 5000 ms and a session that ended 2000 ms ago, the timer
    // wakes in 3001 ms. The extra millisecond puts the wake past the grace, not on its edge.
    if (context_.registry.counts(program_).registered() == 0) {
        // Only a server coming back is waited for, and only for its grace.
        if (const auto ended = context_.registry.last_session_end(program_))
            wake = std::min(wake, *ended + std::chrono::milliseconds(context_.config.reregister_grace_ms) +
                                      std::chrono::milliseconds(1));
    }
    // Setting the expiry cancels a wait still pending, whose handler then gets an error and does
    // nothing.
    timer_.expires_at(wake);
    timer_.async_wait([self = self<ProgramCaller>()](const std::error_code &error) {
        // A handler already due when pair() cancels the timer still runs without an error, hence
        // the look at paired_.
        if (!error && !self->paired_) self->on_wait_timer();
    });
}

void ProgramCaller::on_wait_timer() {
    if (std::chrono::steady_clock::now() >= give_up_at_) return give_up_waiting();
    // Woken before the deadline, so the grace was the reason: either the program has gone now, or
    // the timer is armed again.
    program_changed();
}

void ProgramCaller::program_changed() {
    // A stopping gateway ends the sessions of the program itself: the
    // caller is refused for that (drain), not because the program has gone.
    if (paired_ || !link_->is_open() || context_.stopping) return;
    if (program_gone()) return give_up_gone();
    arm_wait_timer();
}

void ProgramCaller::give_up_waiting() {
    if (!context_.registry.remove_waiter(program_, this)) return;
    refuse(key::busy, "all servers of program " + program_ + " stayed busy for " +
                          std::to_string(busy_wait_ms_) + " ms");
}

void ProgramCaller::drain() {
    if (paired_ || !context_.registry.remove_waiter(program_, this)) return;
    timer_.cancel();
    refuse(key::closed, kGatewayStopping);
}

void ProgramCaller::give_up_gone() {
    if (!context_.registry.remove_waiter(program_, this)) return;
    timer_.cancel();
    refuse(key::not_registered, "program " + program_ + " is not registered at the gateway");
}

void ProgramCaller::on_own_batch(ReadBatch batch) {
    timer_.cancel();
    // Whatever arrives ends the wait, since the caller may send nothing before OPENED.
    const bool waited = context_.registry.remove_waiter(program_, this);
    if (!waited) return;
    std::string reason;
    switch (batch.what) {
        case ReadBatch::Kind::frames:
        case ReadBatch::Kind::frame:
            reason = std::string("protocol error: ") + proto::frame_type_name(batch.header.type) +
                     " before OPENED";
            break;
        case ReadBatch::Kind::timed_out:
            reason = "protocol error: " + batch.reason;
            break;
        case ReadBatch::Kind::closed:
        case ReadBatch::Kind::bad:
            log_line("caller " + who() + " stopped waiting for program " + program_ + ": " + batch.reason);
            // The stream has ended or cannot be read on, so the link is closed without an ERROR
            // frame.
            return link_->close(batch.reason);
    }
    log_line(LogLevel::warn, "closed caller " + who() + " waiting for program " + program_ + ": " + reason);
    end_link(*link_, context_.counters, proto::FrameType::error, key::protocol, reason);
}

void ProgramCaller::refuse(std::string_view key, const std::string &message) {
    // A caller may open again and again; its refusals are limited per address.
    log_peer_line(to_string(link_->peer_address()), "refused caller",
                  "refused caller " + who() + ": " + message);
    // Counts each refusal, also where the limit on log lines holds its line back.
    context_.counters.calls.refused(program_, key);
    end_link(*link_, context_.counters, proto::FrameType::refused, key, message);
}

}  // namespace nym::gw
