#include "session.h"

#include "log.h"
#include "program_caller.h"
#include "refusal.h"
#include "registered_server.h"

namespace nym::gw {

void Session::begin(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                    std::shared_ptr<RegisteredServer> server) {
    std::make_shared<Session>(context, std::move(caller), std::move(server))->start();
}

Session::Session(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                 std::shared_ptr<RegisteredServer> server)
    : context_(context),
      caller_(std::move(caller)),
      server_(std::move(server)),
      program_(server_->program()) {
    description_ =
        "program " + program_ + ", caller " + caller_->link().peer() + ", server " + server_->link().peer();
}

void Session::start() {
    // Table data may be packed with a codec that both ends can unpack.
    const auto codecs = static_cast<std::uint8_t>(caller_->link().peer_features() &
                                                  server_->link().peer_features() & proto::kAllCodecs);
    server_->pair(shared_from_this(), codecs);
    caller_->pair(shared_from_this(), codecs);
    std::string packing;
    for (const std::uint8_t codec : {proto::kCodecLz4, proto::kCodecZstd}) {
        if (codecs & codec) packing += std::string(" ") + proto::codec_name(codec);
    }
    log_line("session started: " + description_ + (packing.empty() ? "" : ", codecs" + packing));
    // A read that was pending before the pairing delivers its batch to
    // caller_batch/server_batch; the session's own reads follow it.
    if (!caller_->reading()) read_caller();
    if (!server_->reading()) read_server();
}

void Session::read_caller() {
    caller_->link().relay_read(proto::Peer::caller, [self = shared_from_this()](RelayBatch batch) {
        self->caller_batch(std::move(batch));
    });
}

void Session::read_server() {
    server_->link().relay_read(proto::Peer::server, [self = shared_from_this()](RelayBatch batch) {
        self->server_batch(std::move(batch));
    });
}

namespace {

bool has_type(const RelayBatch &batch, proto::FrameType type) {
    return (batch.types & (std::uint32_t{1} << static_cast<unsigned>(type))) != 0;
}

}  // namespace

void Session::caller_batch(RelayBatch batch) {
    if (ended_) return;
    switch (batch.what) {
        case RelayBatch::Kind::closed:
            // Closed by the gateway because it did not take a frame in time.
            if (caller_->link().write_timed_out()) return write_failed(proto::Peer::caller);
            return end_by_caller("the caller closed (" + batch.reason + ")", false);
        case RelayBatch::Kind::bad:
            return end_by_caller("protocol error from the caller: " + batch.reason, true);
        case RelayBatch::Kind::timed_out:
            return end_by_timeout(proto::Peer::caller, "did not send a whole frame within " +
                                                           std::to_string(context_.config.frame_timeout_ms) +
                                                           " ms of its first byte");
        case RelayBatch::Kind::kept:
            if (batch.header.type == proto::FrameType::ping) {
                caller_->link().send(empty_frame(proto::FrameType::pong));
                return read_caller();
            }
            if (batch.header.type == proto::FrameType::pong) return read_caller();
            return end_by_caller(std::string("protocol error from the caller: ") +
                                     proto::frame_type_name(batch.header.type) +
                                     " is not allowed in a session",
                                 true);
        case RelayBatch::Kind::frames:
            if (has_type(batch, proto::FrameType::call)) in_call_ = true;
            return pass_on(batch.bytes, proto::Peer::caller);
    }
}

void Session::server_batch(RelayBatch batch) {
    if (ended_) return;
    switch (batch.what) {
        case RelayBatch::Kind::closed:
            if (server_->link().write_timed_out()) return write_failed(proto::Peer::server);
            return end_by_server("ended the connection", false);
        case RelayBatch::Kind::bad:
            return end_by_server("broke the protocol (" + batch.reason + ")", true);
        case RelayBatch::Kind::timed_out:
            return end_by_timeout(proto::Peer::server, "did not send a whole frame within " +
                                                           std::to_string(context_.config.frame_timeout_ms) +
                                                           " ms of its first byte");
        case RelayBatch::Kind::kept:
            if (batch.header.type == proto::FrameType::ping) {
                server_->link().send(empty_frame(proto::FrameType::pong));
                return read_server();
            }
            // A late PONG to an idle check is not part of the session.
            if (batch.header.type == proto::FrameType::pong) return read_server();
            return end_by_server(std::string("broke the protocol (") +
                                     proto::frame_type_name(batch.header.type) +
                                     " is not allowed in a session)",
                                 true);
        case RelayBatch::Kind::frames:
            if (has_type(batch, proto::FrameType::reply_end)) in_call_ = false;
            return pass_on(batch.bytes, proto::Peer::server);
    }
}

// The bytes stay in the sending side's read buffer until they are written:
// that side is not read again before.
void Session::pass_on(proto::ByteView bytes, proto::Peer from) {
    auto self = shared_from_this();
    if (from == proto::Peer::caller) {
        server_->link().send_view(bytes, [self](bool written) {
            if (written) return self->read_caller();
            self->write_failed(proto::Peer::server);
        });
    } else {
        caller_->link().send_view(bytes, [self](bool written) {
            if (written) return self->read_server();
            self->write_failed(proto::Peer::caller);
        });
    }
}

void Session::write_failed(proto::Peer to) {
    auto &link = to == proto::Peer::caller ? caller_->link() : server_->link();
    if (link.write_timed_out())
        return end_by_timeout(
            to, "did not take a frame within " + std::to_string(context_.config.frame_timeout_ms) + " ms");
    if (to == proto::Peer::server) return end_by_server("ended the connection", false);
    end_by_caller("the caller's connection failed (" + link.close_reason() + ")", false);
}

void Session::end_by_caller(const std::string &reason, bool tell_caller) {
    if (ended_) return;
    log_line("session ended: " + description_ + ": " + reason);
    if (tell_caller)
        caller_->link().send_and_close(refusal_frame(proto::FrameType::error, key::protocol, reason), reason);
    else
        caller_->link().close(reason);
    server_->link().close("its caller has gone");
    finish(true);
}

void Session::end_by_server(const std::string &how, bool comes_back) {
    if (ended_) return;
    const std::string message =
        "server of program " + program_ + " " + how + (in_call_ ? " during a call" : "");
    log_line("session ended: " + description_ + ": " + message);
    server_->link().close(message);
    caller_->link().send_and_close(refusal_frame(proto::FrameType::error, key::communication, message),
                                   message);
    finish(comes_back);
}

void Session::end_by_timeout(proto::Peer stalled, const std::string &what) {
    if (ended_) return;
    const std::string message =
        (stalled == proto::Peer::caller ? "the caller of program " : "server of program ") + program_ + " " +
        what;
    log_line("session ended: " + description_ + ": " + message);
    // A side whose write did not finish is closed already; the other gets
    // the ERROR after what it was sent before.
    const auto error = refusal_frame(proto::FrameType::error, key::timeout, message);
    caller_->link().send_and_close(error, message);
    server_->link().send_and_close(error, message);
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
    caller_->detach();
    server_->detach();
    // Callers waiting for the program learn at once when none of its
    // servers is left or coming back.
    for (const auto &waiter : context_.registry.waiters(program_)) waiter->program_changed();
}

}  // namespace nym::gw
