#include "session.h"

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

}  // namespace

void Session::begin(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                    std::shared_ptr<RegisteredServer> server) {
    std::make_shared<Session>(context, std::move(caller), std::move(server))->start();
}

Session::Session(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                 std::shared_ptr<RegisteredServer> server)
    : context_(context),
      sides_{std::move(caller), std::move(server)},
      program_(sides_[server_side]->program()) {
    description_ = "program " + program_ + ", caller " + link(caller_side).peer() + ", server " +
                   link(server_side).peer();
}

FrameLink &Session::link(Side side) {
    return sides_[side]->link();
}

void Session::start() {
    // Table data may be packed with a codec that both ends can unpack.
    const auto codecs = static_cast<std::uint8_t>(link(caller_side).peer_features() &
                                                  link(server_side).peer_features() & proto::kAllCodecs);
    sides_[server_side]->pair(codecs);
    sides_[caller_side]->pair(codecs);
    std::string packing;
    for (const std::uint8_t codec : {proto::kCodecLz4, proto::kCodecZstd}) {
        if (codecs & codec) packing += std::string(" ") + proto::codec_name(codec);
    }
    log_line("session started: " + description_ + (packing.empty() ? "" : ", codecs" + packing));
    for (const Side side : {caller_side, server_side}) {
        // A read that is pending since before the pairing delivers here too.
        link(side).hand_to({sides_[side]->peer(), true}, [self = shared_from_this(), side](ReadBatch batch) {
            self->on_batch(side, std::move(batch));
        });
        link(side).read_next();
    }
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
            return end_by_timeout(from, "did not send a whole frame within " +
                                            std::to_string(context_.config.frame_timeout_ms) +
                                            " ms of its first byte");
        case ReadBatch::Kind::frame:
            return end(
                from, Ending::broke,
                std::string(proto::frame_type_name(batch.header.type)) + " is not allowed in a session");
        case ReadBatch::Kind::frames:
            if (batch.has_type(kCallMark[from])) in_call_ = from == caller_side;
            return relay(from, batch.bytes);
    }
}

// The bytes stay in the sending side's read buffer until they are written:
// that side is not read again before.
void Session::relay(Side from, proto::ByteView bytes) {
    link(other(from)).send_view(bytes, [self = shared_from_this(), from](bool written) {
        if (written) return self->link(from).read_next();
        self->write_failed(other(from));
    });
}

void Session::write_failed(Side to) {
    auto &failed = link(to);
    if (failed.write_timed_out())
        return end_by_timeout(
            to, "did not take a frame within " + std::to_string(context_.config.frame_timeout_ms) + " ms");
    end(to, Ending::failed, failed.close_reason());
}

void Session::end(Side by, Ending ending, const std::string &detail) {
    if (ended_) return;
    const std::string message = ending_text(by, ending, program_, detail, in_call_);
    log_line("session ended: " + description_ + ": " + message);
    // The server is closed without a word; the caller learns what ended the
    // session unless it closed its connection itself.
    auto &caller = link(caller_side);
    auto &server = link(server_side);
    if (by == server_side) {
        server.close(message);
        caller.send_and_close(refusal_frame(proto::FrameType::error, key::communication, message), message);
    } else {
        if (ending == Ending::broke)
            caller.send_and_close(refusal_frame(proto::FrameType::error, key::protocol, message), message);
        else
            caller.close(message);
        server.close("its caller has gone");
    }
    // A server whose connection the gateway closed registers again.
    finish(by == caller_side || ending == Ending::broke);
}

void Session::end_by_timeout(Side stalled, const std::string &what) {
    if (ended_) return;
    const std::string message = stalled_side(stalled) + program_ + " " + what;
    log_line("session ended: " + description_ + ": " + message);
    // A side whose write did not finish is closed already; the other gets
    // the ERROR after what it was sent before.
    const auto error = refusal_frame(proto::FrameType::error, key::timeout, message);
    link(caller_side).send_and_close(error, message);
    link(server_side).send_and_close(error, message);
    finish(true);
}

void Session::finish(bool server_comes_back) {
    ended_ = true;
    context_.registry.end_busy(program_);
    // Only a server whose connection the gateway ended is known to register
    // again; one that ended its connection itself may be gone for good.
    if (server_comes_back)
        context_.registry.note_session_end(program_, std::chrono::steady_clock::now(),
                                           std::chrono::milliseconds(context_.config.reregister_grace_ms));
    // Callers waiting for the program learn at once when none of its
    // servers is left or coming back.
    for (const auto &waiter : context_.registry.waiters(program_)) waiter->program_changed();
}

}  // namespace nym::gw
