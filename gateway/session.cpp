#include "session.h"

#include "log.h"
#include "program_caller.h"
#include "refusal.h"
#include "registered_server.h"

namespace nym::gw {

void session::begin(gateway_context &context, std::shared_ptr<program_caller> caller,
                    std::shared_ptr<registered_server> server) {
    std::make_shared<session>(context, std::move(caller), std::move(server))->start();
}

session::session(gateway_context &context, std::shared_ptr<program_caller> caller,
                 std::shared_ptr<registered_server> server)
    : context_(context),
      caller_(std::move(caller)),
      server_(std::move(server)),
      program_(server_->program()) {
    description_ =
        "program " + program_ + ", caller " + caller_->link().peer() + ", server " + server_->link().peer();
}

void session::start() {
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
    // A read that was pending before the pairing delivers its frame to
    // from_caller/from_server; the session's own reads follow it.
    if (!caller_->reading()) read_caller();
    if (!server_->reading()) read_server();
}

void session::from_caller(read_result result) {
    if (ended_) return;
    if (result.what == read_result::kind::closed)
        return end_by_caller("the caller closed (" + result.reason + ")", false);
    if (result.what == read_result::kind::bad)
        return end_by_caller("protocol error from the caller: " + result.reason, true);
    const auto type = result.header.type;
    if (type == proto::FrameType::ping) {
        caller_->link().send(empty_frame(proto::FrameType::pong));
        return read_caller();
    }
    if (type == proto::FrameType::pong) return read_caller();
    if (!proto::relayed_from(proto::Peer::caller, type))
        return end_by_caller(std::string("protocol error from the caller: ") + proto::frame_type_name(type) +
                                 " is not allowed in a session",
                             true);
    if (type == proto::FrameType::call) in_call_ = true;
    relay(std::move(result), proto::Peer::caller);
}

void session::from_server(read_result result) {
    if (ended_) return;
    if (result.what == read_result::kind::closed) return end_by_server("ended the connection");
    if (result.what == read_result::kind::bad)
        return end_by_server("broke the protocol (" + result.reason + ")");
    const auto type = result.header.type;
    if (type == proto::FrameType::ping) {
        server_->link().send(empty_frame(proto::FrameType::pong));
        return read_server();
    }
    if (!proto::relayed_from(proto::Peer::server, type))
        return end_by_server(std::string("broke the protocol (") + proto::frame_type_name(type) +
                             " is not allowed in a session)");
    if (type == proto::FrameType::reply_end) in_call_ = false;
    relay(std::move(result), proto::Peer::server);
}

// Passes the frame on as received; the side it came from is read again
// only once the frame has been written (backpressure).
void session::relay(read_result result, proto::Peer from) {
    auto self = shared_from_this();
    if (from == proto::Peer::caller) {
        server_->link().send(std::move(result.frame), [self](bool written) {
            if (written) return self->read_caller();
            self->end_by_server("ended the connection");
        });
    } else {
        caller_->link().send(std::move(result.frame), [self](bool written) {
            if (written) return self->read_server();
            self->end_by_caller(
                "the caller's connection failed (" + self->caller_->link().close_reason() + ")", false);
        });
    }
}

void session::read_caller() {
    caller_->link().relay_read(proto::Peer::caller, [self = shared_from_this()](relay_batch batch) {
        self->caller_batch(std::move(batch));
    });
}

void session::read_server() {
    server_->link().relay_read(proto::Peer::server, [self = shared_from_this()](relay_batch batch) {
        self->server_batch(std::move(batch));
    });
}

namespace {

bool has_type(const relay_batch &batch, proto::FrameType type) {
    return (batch.types & (std::uint32_t{1} << static_cast<unsigned>(type))) != 0;
}

}  // namespace

void session::caller_batch(relay_batch batch) {
    if (ended_) return;
    switch (batch.what) {
        case relay_batch::kind::closed:
            return end_by_caller("the caller closed (" + batch.reason + ")", false);
        case relay_batch::kind::bad:
            return end_by_caller("protocol error from the caller: " + batch.reason, true);
        case relay_batch::kind::kept:
            if (batch.header.type == proto::FrameType::ping) {
                caller_->link().send(empty_frame(proto::FrameType::pong));
                return read_caller();
            }
            if (batch.header.type == proto::FrameType::pong) return read_caller();
            return end_by_caller(std::string("protocol error from the caller: ") +
                                     proto::frame_type_name(batch.header.type) +
                                     " is not allowed in a session",
                                 true);
        case relay_batch::kind::frames:
            if (has_type(batch, proto::FrameType::call)) in_call_ = true;
            return pass_on(batch.bytes, proto::Peer::caller);
    }
}

void session::server_batch(relay_batch batch) {
    if (ended_) return;
    switch (batch.what) {
        case relay_batch::kind::closed:
            return end_by_server("ended the connection");
        case relay_batch::kind::bad:
            return end_by_server("broke the protocol (" + batch.reason + ")");
        case relay_batch::kind::kept:
            if (batch.header.type == proto::FrameType::ping) {
                server_->link().send(empty_frame(proto::FrameType::pong));
                return read_server();
            }
            // A late PONG to an idle check is not part of the session.
            if (batch.header.type == proto::FrameType::pong) return read_server();
            return end_by_server(std::string("broke the protocol (") +
                                 proto::frame_type_name(batch.header.type) + " is not allowed in a session)");
        case relay_batch::kind::frames:
            if (has_type(batch, proto::FrameType::reply_end)) in_call_ = false;
            return pass_on(batch.bytes, proto::Peer::server);
    }
}

// The bytes stay in the sending side's read buffer until they are written:
// that side is not read again before.
void session::pass_on(proto::ByteView bytes, proto::Peer from) {
    auto self = shared_from_this();
    if (from == proto::Peer::caller) {
        server_->link().send_view(bytes, [self](bool written) {
            if (written) return self->read_caller();
            self->end_by_server("ended the connection");
        });
    } else {
        caller_->link().send_view(bytes, [self](bool written) {
            if (written) return self->read_server();
            self->end_by_caller(
                "the caller's connection failed (" + self->caller_->link().close_reason() + ")", false);
        });
    }
}

void session::end_by_caller(const std::string &reason, bool tell_caller) {
    if (ended_) return;
    log_line("session ended: " + description_ + ": " + reason);
    if (tell_caller)
        caller_->link().send_and_close(refusal_frame(proto::FrameType::error, key::protocol, reason), reason);
    else
        caller_->link().close(reason);
    server_->link().close("its caller has gone");
    finish();
}

void session::end_by_server(const std::string &how) {
    if (ended_) return;
    const std::string message =
        "server of program " + program_ + " " + how + (in_call_ ? " during a call" : "");
    log_line("session ended: " + description_ + ": " + message);
    server_->link().close(message);
    caller_->link().send_and_close(refusal_frame(proto::FrameType::error, key::communication, message),
                                   message);
    finish();
}

void session::finish() {
    ended_ = true;
    context_.registry.end_busy(program_);
    context_.registry.note_session_end(program_, std::chrono::steady_clock::now(),
                                       std::chrono::milliseconds(context_.config.reregister_grace_ms));
    caller_->detach();
    server_->detach();
}

}  // namespace nym::gw
