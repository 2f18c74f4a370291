#include "session.h"

#include <cstdio>

#include "link_end.h"
#include "log.h"
#include "program_caller.h"
#include "refusal.h"
#include "registered_server.h"

namespace nym::gw {

namespace {

// The words of a session's end, by the side that ended it.
std::string ending_text(Session::Side by, Session::Ending ending, const std::string &program,
                        const std::string &detail, bool in_call) {
    if (by == Session::caller_side) {
        switch (ending) {
            case Session::Ending::closed:
                return "the caller closed (" + detail + ")";
            case Session::Ending::failed:
                return "the caller's connection failed (" + detail + ")";
            case Session::Ending::broke:
                return "protocol error from the caller: " + detail;
        }
    }
    const std::string how = ending == Session::Ending::broke ? "broke the protocol (" + detail + ")"
                                                             : std::string("ended the connection");
    return "server of program " + program + " " + how + (in_call ? " during a call" : "");
}

// The words for a side in a timeout's message.
const char *stalled_side(Session::Side side) {
    return side == Session::caller_side ? "the caller of program " : "server of program ";
}

// A CALL from the caller begins a call and a REPLY_END from the server
// ends it, which the log of an ending session tells.
constexpr proto::FrameType kCallMark[2] = {proto::FrameType::call, proto::FrameType::reply_end};

// How the REPLY_END among whole frames (a batch read from the server) ends
// its call: ok, or another outcome. A REPLY_END the gateway cannot read
// (its header was checked, not its payload) counts as an error.
CallEnd reply_outcome(proto::ByteView frames) {
    // Every frame of the batch has been checked whole: only the headers
    // are walked here, with no limit of their own.
    const proto::FrameDecoder decoder(UINT32_MAX, 0xff);
    CallEnd end = CallEnd::error;
    while (frames.size() >= proto::kHeaderSize) {
        const auto head = decoder.decode_header(frames.data(), frames.size());
        if (head.state != proto::DecodeState::complete) break;
        const std::size_t size = proto::kHeaderSize + head.header.payload_size;
        if (size > frames.size()) break;
        if (head.header.type == proto::FrameType::reply_end) {
            proto::ReplyEnd reply;
            const bool read =
                proto::read_reply_end(frames.subspan(proto::kHeaderSize, size - proto::kHeaderSize), reply)
                    .ok();
            end = read && reply.outcome == proto::Outcome::ok ? CallEnd::ok : CallEnd::error;
        }
        frames = frames.subspan(size);
    }
    return end;
}

// "1.503 s"
std::string seconds_text(std::chrono::steady_clock::duration lasted) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(lasted).count());
    return text;
}

}  // namespace

void Session::begin(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                    std::shared_ptr<RegisteredServer> server) {
    auto session = std::make_shared<Session>(context, std::move(caller), std::move(server));
    context.drain.add(session);
    session->start();
}

Session::Session(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                 std::shared_ptr<RegisteredServer> server)
    : context_(context),
      sides_{std::move(caller), std::move(server)},
      program_(sides_[server_side]->program()),
      idle_timer_(context.io) {
    description_ = "program " + program_ + ", caller " + sides_[caller_side]->who() + ", server " +
                   sides_[server_side]->who();
}

FrameLink &Session::link(Side side) {
    return sides_[side]->link();
}

Session::~Session() {
    context_.sessions.erase(this);
}

std::string Session::peer(Side side) const {
    return sides_[side]->link().peer();
}

bool Session::over_tls(Side side) const {
    return sides_[side]->link().is_tls();
}

const PeerIdentity &Session::identity(Side side) const {
    return sides_[side]->identity();
}

std::string Session::ended_text() const {
    return description_ + ", lasted " + seconds_text(age()) + ", " + std::to_string(relayed_[caller_side]) +
           " bytes to the server, " + std::to_string(relayed_[server_side]) + " bytes to the caller";
}

void Session::call_answered(proto::ByteView frames) {
    const auto now = std::chrono::steady_clock::now();
    context_.counters.calls.call_ended(program_, now, reply_outcome(frames), now - call_begun_);
    // The idle time counts from the reply (reply_passed_on, once it is out).
    idle_from_ = now;
}

void Session::start() {
    context_.sessions.insert(this);
    ++context_.counters.sessions_started;
    // Table data may be packed with a codec that both ends can unpack.
    const auto codecs = static_cast<std::uint8_t>(link(caller_side).peer_features() &
                                                  link(server_side).peer_features() & proto::kAllCodecs);
    sides_[server_side]->pair(codecs);
    sides_[caller_side]->pair(codecs);
    std::string packing;
    for (const std::uint8_t codec : {proto::kCodecLz4, proto::kCodecZstd}) {
        if (codecs & codec) packing += std::string(" ") + proto::codec_name(codec);
    }
    // With tls = allowed the two sides may differ: the line says which is which.
    const auto transport = [this](Side side) { return over_tls(side) ? " (TLS)" : " (plain TCP)"; };
    log_line("session started: program " + program_ + ", caller " + sides_[caller_side]->who() +
             transport(caller_side) + ", server " + sides_[server_side]->who() + transport(server_side) +
             (packing.empty() ? "" : ", codecs" + packing));
    for (const Side side : {caller_side, server_side}) {
        // A read that is pending since before the pairing delivers here too.
        link(side).hand_to({sides_[side]->peer(), true}, [self = shared_from_this(), side](ReadBatch batch) {
            self->on_batch(side, std::move(batch));
        });
        link(side).read_next();
    }
    start_idle_time();
}

void Session::on_batch(Side from, ReadBatch batch) {
    if (ended_) return;
    switch (batch.what) {
        case ReadBatch::Kind::closed:
            // Closed by the gateway because it did not take a frame in time.
            if (link(from).write_timed_out()) return write_failed(from);
            return end(from, Ending::closed, batch.reason);
        case ReadBatch::Kind::bad:
            return end(from, Ending::broke, batch.reason);
        case ReadBatch::Kind::timed_out:
            return end_by_timeout(from, "did not send a " + late_frame_text(link(from).frame_timeout()));
        case ReadBatch::Kind::frame:
            return end(
                from, Ending::broke,
                std::string(proto::frame_type_name(batch.header.type)) + " is not allowed in a session");
        case ReadBatch::Kind::frames:
            // Draining, a call that begins after the last reply is not
            // passed on: the session ends instead.
            if (draining_ && !in_call_ && from == caller_side && batch.has_type(kCallMark[from]))
                return end_by_gateway(LogLevel::info, "after its call");
            bool ends_call = false;
            if (batch.has_type(kCallMark[from])) {
                ends_call = from == server_side && in_call_;
                if (ends_call) call_answered(batch.bytes);
                in_call_ = from == caller_side;
                if (in_call_) {
                    ++context_.counters.calls_relayed;
                    call_begun_ = std::chrono::steady_clock::now();
                }
            }
            context_.counters.frames_relayed[from] += batch.count;
            context_.counters.bytes_relayed[from] += batch.bytes.size();
            relayed_[from] += batch.bytes.size();
            return relay(from, batch.bytes, ends_call);
    }
}

// The bytes stay in the sending side's read buffer until they are written:
// that side is not read again before.
void Session::relay(Side from, proto::ByteView bytes, bool ends_call) {
    link(other(from)).send_view(bytes, [self = shared_from_this(), from, ends_call](bool written) {
        if (!written) return self->write_failed(other(from));
        // Draining, a session ends once its reply has been passed on.
        if (self->draining_ && !self->in_call_) return self->end_by_gateway(LogLevel::info, "after its call");
        // The idle time counts from when the caller has its reply.
        if (ends_call && !self->in_call_) self->reply_passed_on();
        self->link(from).read_next();
    });
}

void Session::write_failed(Side to) {
    auto &failed = link(to);
    if (failed.write_timed_out())
        return end_by_timeout(
            to, "did not take a frame within " + std::to_string(failed.frame_timeout().count()) + " ms");
    end(to, Ending::failed, failed.close_reason());
}

void Session::end(Side by, Ending ending, const std::string &detail) {
    if (ended_) return;
    const std::string message = ending_text(by, ending, program_, detail, in_call_);
    // A caller that closes, or a server that ends its connection between
    // calls, ends a session the usual way; the rest are faults.
    const bool usual = ending == Ending::closed && (by == caller_side || !in_call_);
    log_line(usual ? LogLevel::info : LogLevel::warn, "session ended: " + ended_text() + ": " + message);
    // The server is closed without a word; the caller learns what ended the
    // session unless it closed its connection itself.
    auto &caller = link(caller_side);
    auto &server = link(server_side);
    if (by == server_side) {
        server.close(message);
        end_link(caller, context_.counters, proto::FrameType::error, key::communication, message);
    } else {
        if (ending == Ending::broke)
            end_link(caller, context_.counters, proto::FrameType::error, key::protocol, message);
        else
            caller.close(message);
        server.close("its caller has gone");
    }
    // A server whose connection the gateway closed registers again.
    finish(by == caller_side || ending == Ending::broke);
}

void Session::end_by_timeout(Side stalled, const std::string &what) {
    const std::string message = stalled_side(stalled) + program_ + " " + what;
    // A side whose write did not finish is closed already; the other gets
    // the ERROR after what it was sent before.
    end_for_both(LogLevel::warn, key::timeout, message, message, true);
}

void Session::drain() {
    if (ended_) return;
    draining_ = true;
    if (!in_call_) end_by_gateway(LogLevel::info, "between calls");
}

void Session::cut(const std::string &why) {
    if (ended_) return;
    if (in_call_) return end_by_gateway(LogLevel::warn, "cut in a call: " + why);
    end_by_gateway(LogLevel::info, "between calls");
}

void Session::end_by_gateway(LogLevel level, const std::string &state) {
    // Both learn that the gateway stops; it will not be there for the
    // server to register again.
    end_for_both(level, key::closed, kGatewayStopping, std::string(kGatewayStopping) + " (" + state + ")",
                 false);
}

void Session::end_for_both(LogLevel level, std::string_view error_key, const std::string &message,
                           const std::string &reason, bool server_comes_back) {
    if (ended_) return;
    log_line(level, "session ended: " + ended_text() + ": " + reason);
    const auto error = refusal_frame(context_.counters, proto::FrameType::error, error_key, message);
    link(caller_side).send_and_close(error, message);
    link(server_side).send_and_close(error, message);
    finish(server_comes_back);
}

void Session::start_idle_time() {
    idle_from_ = std::chrono::steady_clock::now();
    wait_idle_until(idle_from_ + std::chrono::milliseconds(context_.config.session_idle_timeout_ms));
}

void Session::reply_passed_on() {
    // No timer is touched per call: a call leaves the wait as it is, and
    // when it runs out it looks at the time of the last reply, which
    // call_answered noted.
    if (!idle_waiting_)
        wait_idle_until(idle_from_ + std::chrono::milliseconds(context_.config.session_idle_timeout_ms));
}

void Session::wait_idle_until(std::chrono::steady_clock::time_point when) {
    idle_waiting_ = true;
    idle_timer_.expires_at(when);
    idle_timer_.async_wait([weak = weak_from_this()](const std::error_code &error) {
        const auto self = weak.lock();
        if (!error && self) self->on_idle_time_over();
    });
}

void Session::on_idle_time_over() {
    idle_waiting_ = false;
    // A call in flight: its reply starts the count again.
    if (ended_ || in_call_) return;
    // A reload takes effect from here.
    const std::chrono::milliseconds idle(context_.config.session_idle_timeout_ms);
    if (const auto due = idle_from_ + idle; due > std::chrono::steady_clock::now())
        return wait_idle_until(due);
    const std::string reason =
        "no call for " + std::to_string(idle.count()) + " ms (session_idle_timeout_ms)";
    // The server registers again and serves the next caller, as after a
    // caller that left.
    end_for_both(LogLevel::info, key::closed, "the gateway ended the session: " + reason, reason, true);
}

void Session::finish(bool server_comes_back) {
    ended_ = true;
    idle_timer_.cancel();
    // A call in flight has had no reply, and will have none.
    if (in_call_) {
        const auto now = std::chrono::steady_clock::now();
        context_.counters.calls.call_ended(program_, now, CallEnd::unanswered, now - call_begun_);
    }
    context_.sessions.erase(this);
    context_.registry.end_busy(program_);
    // Only a server whose connection the gateway ended is known to register
    // again; one that ended its connection itself may be gone for good.
    if (server_comes_back)
        context_.registry.note_session_end(program_, std::chrono::steady_clock::now(),
                                           std::chrono::milliseconds(context_.config.reregister_grace_ms));
    // Callers waiting for the program learn at once when none of its
    // servers is left or coming back. While one is still registered nothing
    // changes for them (their wait still ends when their time is up), so
    // they are not woken: with many callers waiting for a few servers that
    // would be every waiter at every session's end.
    if (context_.registry.counts(program_).registered() > 0) return;
    for (const auto &waiter : context_.registry.waiters(program_)) waiter->program_changed();
}

}  // namespace nym::gw
