#include "handshake.h"

#include <sodium.h>

#include "log.h"
#include "logon_service.h"
#include "program_caller.h"
#include "refusal.h"
#include "registered_server.h"
#include "text_parse.h"

namespace nym::gw {

Handshake::Handshake(GatewayContext &context, std::shared_ptr<FrameLink> link)
    : context_(context), link_(std::move(link)) {}

namespace {

// The peer's address alone, for limiting repeated log lines per peer.
std::string address_of(const FrameLink &link) {
    return to_string(link.peer_address());
}

}  // namespace

void Handshake::start() {
    started_ = std::chrono::steady_clock::now();
    const auto &config = context_.config;
    // The preamble comes at once from a peer of ours; a silent socket is
    // closed at its own, shorter deadline.
    if (config.preamble_timeout_ms < config.logon_timeout_ms)
        give_up_after(config.preamble_timeout_ms,
                      "no preamble within " + std::to_string(config.preamble_timeout_ms) + " ms");
    else
        give_up_after(config.logon_timeout_ms,
                      "no complete handshake within " + std::to_string(config.logon_timeout_ms) + " ms");
    link_->exchange_preambles(
        [self = shared_from_this()](PreambleOutcome outcome) { self->on_preamble(outcome); });
}

void Handshake::give_up_after(std::uint32_t milliseconds, std::string reason) {
    link_->start_deadline(
        std::chrono::milliseconds(milliseconds), [link = link_, reason = std::move(reason)] {
            log_peer_line(address_of(*link), "closed", "closed " + link->peer() + ": " + reason);
            link->send_and_close(refusal_frame(proto::FrameType::error, key::protocol, reason), reason);
        });
}

void Handshake::on_preamble(PreambleOutcome outcome) {
    // Closed meanwhile (its time ran out, or it made room for a newer
    // connection): that has been logged, and its last frame may still be
    // on its way.
    if (link_->closing()) return;
    switch (outcome) {
        case PreambleOutcome::closed:
            log_peer_line(address_of(*link_), "closed",
                          "closed " + link_->peer() + " before the handshake: " + link_->close_reason());
            return link_->close(link_->close_reason());
        case PreambleOutcome::bad_magic:
            // Not our protocol: an ERROR frame would mean nothing to it.
            log_peer_line(address_of(*link_), "bad magic", "bad magic from " + link_->peer());
            return link_->close("bad magic");
        case PreambleOutcome::bad_version:
            return refuse(proto::FrameType::error, key::protocol,
                          "protocol version " + std::to_string(link_->peer_version()) +
                              " is not supported (this gateway speaks version " +
                              std::to_string(proto::kVersion) + ")");
        case PreambleOutcome::ok: {
            // The rest of the logon time is left for the first frame.
            const auto timeout = std::chrono::milliseconds(context_.config.logon_timeout_ms);
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started_);
            if (context_.config.preamble_timeout_ms < context_.config.logon_timeout_ms)
                give_up_after(
                    static_cast<std::uint32_t>(std::max<std::int64_t>(1, (timeout - spent).count())),
                    "no complete handshake within " + std::to_string(context_.config.logon_timeout_ms) +
                        " ms");
            link_->hand_to(
                {}, [self = shared_from_this()](ReadBatch frame) { self->on_first_frame(std::move(frame)); });
            return link_->read_next();
        }
    }
}

void Handshake::on_first_frame(ReadBatch frame) {
    // Ended meanwhile by its deadline or to make room, which has been
    // logged already.
    if (link_->closing()) return link_->wipe_delivered();
    if (frame.what == ReadBatch::Kind::closed) {
        log_peer_line(address_of(*link_), "closed",
                      "closed " + link_->peer() + " before its first frame: " + frame.reason);
        return link_->close(frame.reason);
    }
    if (frame.what == ReadBatch::Kind::bad)
        return refuse(proto::FrameType::error, key::protocol, "protocol error: " + frame.reason);
    if (context_.stopping) {
        // No new work once the gateway stops; a LOGON's password goes at once.
        link_->wipe_delivered();
        return refuse(proto::FrameType::refused, key::closed, kGatewayStopping);
    }
    switch (frame.header.type) {
        case proto::FrameType::register_program:
        case proto::FrameType::open:
            return on_program_frame(frame);
        case proto::FrameType::logon:
            return on_logon(frame);
        default:
            return refuse(proto::FrameType::error, key::protocol,
                          std::string("protocol error: expected REGISTER, OPEN or LOGON, got ") +
                              proto::frame_type_name(frame.header.type));
    }
}

void Handshake::on_program_frame(const ReadBatch &frame) {
    const bool server = frame.header.type == proto::FrameType::register_program;
    std::string_view program;
    if (const auto status = proto::read_program_id(frame.payload(), program); !status)
        return refuse(proto::FrameType::error, key::protocol,
                      std::string("protocol error: ") + status.reason());
    const auto &peers = server ? context_.config.allowed_servers : context_.config.allowed_callers;
    if (!peers.allows(link_->peer_address()))
        return refuse(proto::FrameType::refused, key::not_allowed,
                      (server ? "servers may not register from " : "callers may not connect from ") +
                          to_string(link_->peer_address()));
    if (!context_.config.allowed_programs.allows(program))
        return refuse(proto::FrameType::refused, key::not_allowed,
                      "program ID " + printable(program) + " is not allowed at this gateway");
    if (const auto &access = context_.config.access_rules;
        access && !access->grants(program, server ? AccessAction::register_program : AccessAction::call,
                                  AccessPeer{link_->peer_address(), {}, {}, {}}))
        return refuse(proto::FrameType::refused, key::not_allowed,
                      "program ID " + printable(program) +
                          (server ? " may not be registered from " : " may not be called from ") +
                          to_string(link_->peer_address()));
    link_->cancel_deadline();
    link_->end_handshake();
    if (server)
        std::make_shared<RegisteredServer>(context_, link_, std::string(program))->start();
    else
        std::make_shared<ProgramCaller>(context_, link_, std::string(program))->start();
}

void Handshake::on_logon(const ReadBatch &frame) {
    proto::Logon logon;
    const auto status = proto::read_logon(frame.payload(), logon);
    std::string client(logon.client), user(logon.user), password(logon.password);
    // The password stays in memory no longer than needed.
    link_->wipe_delivered();
    if (!status) {
        sodium_memzero(password.data(), password.size());
        return refuse(proto::FrameType::error, key::protocol,
                      std::string("protocol error: ") + status.reason());
    }
    if (!context_.config.allowed_callers.allows(link_->peer_address())) {
        sodium_memzero(password.data(), password.size());
        return refuse(proto::FrameType::refused, key::not_allowed,
                      "callers may not connect from " + to_string(link_->peer_address()));
    }
    // The logon time goes on running until the password has been checked.
    std::make_shared<LogonService>(context_, link_)
        ->start(std::move(client), std::move(user), std::move(password));
}

void Handshake::refuse(proto::FrameType type, std::string_view key, const std::string &reason) {
    log_peer_line(address_of(*link_), "refused", "refused " + link_->peer() + ": " + reason);
    link_->send_and_close(refusal_frame(type, key, reason), reason);
}

}  // namespace nym::gw
