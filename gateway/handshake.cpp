#include "handshake.h"

#include "link_end.h"
#include "log.h"
#include "logon_service.h"
#include "program_caller.h"
#include "refusal.h"
#include "registered_server.h"
#include "text_parse.h"

namespace nym::gw {

Handshake::Handshake(GatewayContext &context, std::shared_ptr<FrameLink> link, bool proxied)
    : context_(context), link_(std::move(link)), proxied_(proxied) {}

namespace {

// The peer's address alone, for limiting repeated log lines per peer.
std::string address_of(const FrameLink &link) {
    return to_string(link.peer_address());
}

// The peer for a refusal of the access rules: its address, and the name of
// its client certificate when it showed one.
std::string whom(const FrameLink &link) {
    std::string text = to_string(link.peer_address());
    if (!link.cert_names().empty()) text += " with certificate " + printable(link.cert_names().front());
    return text;
}

}  // namespace

void Handshake::start() {
    started_ = std::chrono::steady_clock::now();
    const auto &config = context_.config;
    // The preamble (and before it a TLS handshake) comes at once from a
    // peer of ours; a silent socket is closed at its own, shorter deadline.
    if (config.preamble_timeout_ms < config.logon_timeout_ms)
        give_up_after(config.preamble_timeout_ms,
                      "no preamble within " + std::to_string(config.preamble_timeout_ms) + " ms");
    else
        give_up_after(config.logon_timeout_ms,
                      "no complete handshake within " + std::to_string(config.logon_timeout_ms) + " ms");
    if (!proxied_) return detect_transport();
    link_->read_proxy_header([self = shared_from_this()](ProxyOutcome outcome, const ProxyHeader &header) {
        self->on_proxy_header(outcome, header);
    });
}

void Handshake::detect_transport() {
    link_->detect_transport([self = shared_from_this()](FirstByte first) { self->on_first_byte(first); });
}

void Handshake::on_proxy_header(ProxyOutcome outcome, const ProxyHeader &header) {
    if (link_->closing()) return;
    switch (outcome) {
        case ProxyOutcome::closed:
            log_peer_line(
                address_of(*link_), "closed",
                "closed " + link_->peer() + " before its PROXY protocol header: " + link_->close_reason());
            return link_->close(link_->close_reason());
        case ProxyOutcome::bad:
            log_peer_line(address_of(*link_), "bad proxy header",
                          "closed " + link_->peer() + ": " + header.reason);
            return link_->close(header.reason);
        case ProxyOutcome::absent: {
            const std::string reason = "no PROXY protocol header from " + to_string(link_->peer_address()) +
                                       ", which is in proxy_protocol_from";
            log_peer_line(address_of(*link_), "refused", "refused " + link_->peer() + ": " + reason);
            // A library of ours connecting past the balancer learns why;
            // anything else is just closed.
            if (link_->begins_as_preamble())
                return end_link(*link_, context_.counters, proto::FrameType::error, key::not_allowed, reason);
            return link_->close(reason);
        }
        case ProxyOutcome::ok:
            break;
    }
    // A LOCAL header (the balancer's own health check) and one without an
    // IP address keep the balancer's address.
    if (header.source) link_->take_proxied_peer(*header.source, header.source_port);
    const auto &config = context_.config;
    if (!config.allowed_callers.allows(link_->peer_address()) &&
        !config.allowed_servers.allows(link_->peer_address())) {
        const std::string via = link_->via().empty() ? std::string() : " (via " + link_->via() + ")";
        log_peer_line(address_of(*link_), "refused",
                      "refused " + link_->peer() + via + ": address not allowed");
        return link_->close("address not allowed");
    }
    detect_transport();
}

void Handshake::give_up_after(std::uint32_t milliseconds, std::string reason) {
    link_->start_deadline(
        std::chrono::milliseconds(milliseconds),
        [&context = context_, link = link_, milliseconds, reason = std::move(reason)] {
            // Halfway into TLS, or into a balancer's PROXY header, no frame
            // can be sent: the link just closes.
            if (link->in_tls_handshake()) context.counters.count_tls_failure(TlsFailure::timeout);
            const std::string text =
                link->in_tls_handshake() ? "no TLS handshake within " + std::to_string(milliseconds) + " ms"
                : link->reading_proxy_header()
                    ? "no PROXY protocol header within " + std::to_string(milliseconds) + " ms"
                    : reason;
            log_peer_line(address_of(*link), "closed", "closed " + link->peer() + ": " + text);
            end_link(*link, context.counters, proto::FrameType::error, key::protocol, text);
        });
}

void Handshake::on_first_byte(FirstByte first) {
    if (link_->closing()) return;
    switch (first) {
        case FirstByte::closed:
            log_peer_line(address_of(*link_), "closed",
                          "closed " + link_->peer() + " before the handshake: " + link_->close_reason());
            return link_->close(link_->close_reason());
        case FirstByte::proxy_header:
            // Only a balancer of proxy_protocol_from may say who its client
            // is; from anyone else the header is not our protocol.
            log_peer_line(address_of(*link_), "refused",
                          "refused " + link_->peer() +
                              ": a PROXY protocol header, but the address is not in proxy_protocol_from");
            return link_->close("PROXY protocol header from an address not in proxy_protocol_from");
        case FirstByte::tls:
            if (!context_.tls) {
                context_.counters.count_tls_failure(TlsFailure::tls_off);
                log_peer_line(
                    address_of(*link_), "tls refused",
                    "TLS from " + link_->peer() + ", but this gateway has no certificate (tls = off)");
                return link_->close("TLS while tls is off");
            }
            return link_->start_tls(*context_.tls, [self = shared_from_this()](const std::string &failure) {
                self->on_tls_handshake(failure);
            });
        case FirstByte::plain:
            link_->use_plain();
            return link_->exchange_preambles(
                [self = shared_from_this()](PreambleOutcome outcome) { self->on_preamble(outcome); });
    }
}

void Handshake::on_tls_handshake(const std::string &failure) {
    // Closed meanwhile by its deadline or to make room: logged already.
    if (link_->closing()) return;
    if (!failure.empty()) {
        context_.counters.count_tls_failure(link_->tls_failure());
        log_peer_line(address_of(*link_), "tls failed",
                      "TLS handshake with " + link_->peer() + " failed: " + failure);
        return link_->close("TLS handshake failed: " + failure);
    }
    link_->exchange_preambles(
        [self = shared_from_this()](PreambleOutcome outcome) { self->on_preamble(outcome); });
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
            // A plain peer of a gateway that wants TLS hears so at once
            // rather than waiting for an answer that does not come.
            if (context_.config.tls == TlsMode::required && !link_->is_tls())
                return refuse(proto::FrameType::error, key::not_allowed,
                              "this gateway takes TLS connections only");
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

AccessPeer Handshake::access_peer(const std::string &client, const std::string &user) const {
    return AccessPeer{link_->peer_address(), client, user, link_->cert_names(), link_->is_tls()};
}

void Handshake::on_program_frame(const ReadBatch &frame) {
    const bool server = frame.header.type == proto::FrameType::register_program;
    std::string_view program;
    if (const auto status = proto::read_program_id(frame.payload(), program); !status)
        return refuse(proto::FrameType::error, key::protocol,
                      std::string("protocol error: ") + status.reason());
    const auto &peers = server ? context_.config.allowed_servers : context_.config.allowed_callers;
    if (!peers.allows(link_->peer_address()))
        return refuse_program(program, key::not_allowed,
                              (server ? "servers may not register from " : "callers may not connect from ") +
                                  to_string(link_->peer_address()));
    if (!context_.config.allowed_programs.allows(program))
        return refuse_program(program, key::not_allowed,
                              "program ID " + printable(program) + " is not allowed at this gateway");
    const auto action = server ? AccessAction::register_program : AccessAction::call;
    const auto &access = context_.config.access_rules;
    if (access && !link_->is_tls() && access->requires_tls(program, action))
        return refuse(proto::FrameType::refused, key::not_allowed,
                      "program ID " + printable(program) +
                          (server ? " may be registered over TLS only" : " may be called over TLS only"));
    if (access && !access->grants(program, action, access_peer())) {
        // A user might be granted what the address and certificate are
        // not: a caller that can prove one is asked to (not in vain: there
        // are users to prove).
        if (!server && context_.users && access->names_user(program, action) &&
            (link_->peer_features() & proto::kFeatureCredentials))
            return ask_for_credentials(std::string(program));
        return refuse_program(program, key::not_allowed,
                              "program ID " + printable(program) +
                                  (server ? " may not be registered from " : " may not be called from ") +
                                  whom(*link_),
                              true);
    }
    take_program(server, std::string(program));
}

void Handshake::take_program(bool server, std::string program) {
    link_->cancel_deadline();
    link_->end_handshake();
    if (server)
        std::make_shared<RegisteredServer>(context_, link_, std::move(program), identity())->start();
    else
        std::make_shared<ProgramCaller>(context_, link_, std::move(program), identity())->start();
}

PeerIdentity Handshake::identity() const {
    const auto &names = link_->cert_names();
    return {names.empty() ? std::string() : names.front(), user_, client_};
}

void Handshake::ask_for_credentials(std::string program) {
    // The handshake's deadline and frame limit hold for the CREDENTIALS too.
    program_ = std::move(program);
    link_->send(empty_frame(proto::FrameType::logon_wanted));
    link_->hand_to({},
                   [self = shared_from_this()](ReadBatch frame) { self->on_credentials(std::move(frame)); });
    link_->read_next();
}

void Handshake::on_credentials(ReadBatch frame) {
    if (link_->closing()) return link_->wipe_delivered();
    if (frame.what == ReadBatch::Kind::closed) {
        log_peer_line(address_of(*link_), "closed",
                      "closed " + link_->peer() + " before its credentials: " + frame.reason);
        return link_->close(frame.reason);
    }
    if (frame.what == ReadBatch::Kind::bad)
        return refuse(proto::FrameType::error, key::protocol, "protocol error: " + frame.reason);
    if (frame.header.type != proto::FrameType::credentials) {
        link_->wipe_delivered();
        return refuse(proto::FrameType::error, key::protocol,
                      std::string("protocol error: expected CREDENTIALS, got ") +
                          proto::frame_type_name(frame.header.type));
    }
    std::string client, user;
    SecretText password;
    if (!read_password_frame(frame, client, user, password)) return;
    std::make_shared<LogonService>(context_, link_)
        ->start(std::move(client), std::move(user), std::move(password),
                [self = shared_from_this()](const std::string &who_client, const std::string &who_user) {
                    self->on_credentials_accepted(who_client, who_user);
                });
}

void Handshake::on_credentials_accepted(const std::string &client, const std::string &user) {
    if (context_.config.access_rules->grants(program_, AccessAction::call, access_peer(client, user))) {
        user_ = user;
        client_ = client;
        return take_program(false, std::move(program_));
    }
    refuse_program(program_, key::not_allowed,
                   "program ID " + printable(program_) + " may not be called from " + whom(*link_) +
                       " by user " + printable(user) + " of client " + printable(client),
                   true);
}

void Handshake::on_logon(const ReadBatch &frame) {
    if (!context_.config.allowed_callers.allows(link_->peer_address())) {
        link_->wipe_delivered();
        return refuse(proto::FrameType::refused, key::not_allowed,
                      "callers may not connect from " + to_string(link_->peer_address()));
    }
    std::string client, user;
    SecretText password;
    if (!read_password_frame(frame, client, user, password)) return;
    // The logon time goes on running until the password has been checked.
    std::make_shared<LogonService>(context_, link_)
        ->start(std::move(client), std::move(user), std::move(password));
}

bool Handshake::read_password_frame(const ReadBatch &frame, std::string &client, std::string &user,
                                    SecretText &password) {
    proto::Logon logon;
    const auto status = proto::read_logon(frame.payload(), logon);
    client = logon.client;
    user = logon.user;
    password = SecretText(logon.password);
    // The password stays in memory no longer than needed.
    link_->wipe_delivered();
    if (!status) {
        password.wipe();
        refuse(proto::FrameType::error, key::protocol, std::string("protocol error: ") + status.reason());
        return false;
    }
    // Over plain TCP anyone on the way reads the password; only the
    // loopback network keeps it on this host. Behind a balancer it crossed
    // two hops: from the client to the balancer and from there to here.
    if (!link_->is_tls() && !context_.config.allow_plain_passwords &&
        (!AddressFilter::loopback().allows(link_->peer_address()) ||
         !AddressFilter::loopback().allows(link_->connected_address()))) {
        password.wipe();
        const bool balancer_near =
            link_->via().empty() || AddressFilter::loopback().allows(link_->connected_address());
        refuse(proto::FrameType::refused, key::not_allowed,
               "passwords are not accepted over plain TCP from " + to_string(link_->peer_address()) +
                   (balancer_near ? "" : " through " + to_string(link_->connected_address())) + ": use TLS");
        return false;
    }
    return true;
}

void Handshake::refuse(proto::FrameType type, std::string_view key, const std::string &reason,
                       bool reason_names_peer) {
    const std::string who = link_->peer() + (reason_names_peer ? std::string() : identity().log_suffix());
    log_peer_line(address_of(*link_), "refused", "refused " + who + ": " + reason);
    end_link(*link_, context_.counters, type, key, reason);
}

void Handshake::refuse_program(std::string_view program, std::string_view key, const std::string &reason,
                               bool reason_names_peer) {
    context_.counters.calls.refused(program, key);
    refuse(proto::FrameType::refused, key, reason, reason_names_peer);
}

}  // namespace nym::gw
