#include "logon_service.h"

#include <utility>

#include "builtins.h"
#include "link_end.h"
#include "log.h"
#include "password.h"
#include "peer_identity.h"
#include "refusal.h"
#include "text_parse.h"
#include "users.h"

namespace nym::gw {

LogonService::LogonService(GatewayContext &context, std::shared_ptr<FrameLink> link)
    : context_(context),
      link_(std::move(link)),
      collector_(context.config.max_builtin_table_bytes, context.builtin_bytes) {}

void LogonService::start(std::string client, std::string user, SecretText password, Accepted accepted) {
    who_ = "user " + printable(user) + " of client " + printable(client) + " from " + link_->peer() +
           PeerIdentity{link_->cert_names().empty() ? std::string() : link_->cert_names().front(), {}, {}}
               .log_suffix();
    what_ = accepted ? "credentials" : "logon";
    accepted_then_ = std::move(accepted);
    if (!context_.users) {
        password.wipe();
        return refuse("the gateway has no users file");
    }
    // Failures are counted for the source address (not its port), for the
    // client/user pair, known or not, and for the pair at that address.
    // Names longer than a users file allows cannot be a user's; cut short
    // they still count, in bounded memory.
    address_key_ = to_string(link_->peer_address());
    const std::size_t most = kMaxUserNameLength + 1;
    user_key_ = client.substr(0, most) + '\n' + user.substr(0, most);
    user_at_key_ = address_key_ + '\n' + user_key_;
    const auto now = LogonLimiter::Clock::now();
    // The wait of an address holds for every user tried from it. The wait
    // of a pair, which guesses from any number of addresses lengthen,
    // holds only at the addresses where the pair has failed since its last
    // logon there: otherwise wrong passwords sent from anywhere would keep
    // the user out everywhere.
    auto wait = context_.failed_addresses.wait_left(address_key_, now);
    if (context_.failed_users_at.failures(user_at_key_) > 0)
        wait = std::max(wait, context_.failed_users.wait_left(user_key_, now));
    if (wait.count() > 0) {
        password.wipe();
        const std::string message = "too many failed logons";
        log_peer_line(address_key_, "refused logon",
                      "refused " + what_ + " of " + who_ + ": " + message + " (" +
                          std::to_string(wait.count()) + " ms still to wait)");
        ++context_.counters.logons_refused;
        return end_link(*link_, context_.counters, proto::FrameType::refused, key::logon, message);
    }
    // Past the threshold this attempt holds its address and pair until its
    // answer, or until its logon time is over.
    const std::chrono::milliseconds hold(context_.config.logon_timeout_ms);
    context_.failed_addresses.begin_attempt(address_key_, now, hold);
    context_.failed_users.begin_attempt(user_key_, now, hold);
    // An unknown client or user is checked against a hash made at start-up
    // like the users' own, so that its refusal takes as long as that of a
    // wrong password and reads the same.
    const std::string *hash = context_.users->find_hash(client, user);
    if (accepted_then_) {
        client_ = std::move(client);
        user_ = std::move(user);
    }
    known_user_ = hash != nullptr;
    checking_ = true;
    const bool queued = context_.passwords.check(
        known_user_ ? *hash : context_.dummy_hash, std::move(password),
        [link = link_] { return !link->closing(); },
        [self = shared_from_this()](bool matches) { self->on_checked(matches); });
    if (!queued) {
        checking_ = false;
        context_.failed_addresses.release(address_key_, now);
        context_.failed_users.release(user_key_, now);
        const std::string reason = "too many logons wait for their password check (max_queued_logons " +
                                   std::to_string(context_.config.max_queued_logons) + ")";
        log_peer_line(to_string(link_->peer_address()), "refused logon",
                      "refused " + what_ + " of " + who_ + ": " + reason);
        ++context_.counters.logons_refused;
        return end_link(*link_, context_.counters, proto::FrameType::error, key::limit, reason);
    }
    // While its check waits or runs the link is never closed to make room
    // for a newer connection.
    context_.links.set_checking(link_.get(), true);
    context_.drain.add(shared_from_this());
    // A read while the check waits notices a peer that goes, so that its
    // check is dropped unrun. Until the logon is accepted every frame is the
    // peer's fault, a PING too.
    link_->hand_to({}, [self = shared_from_this()](ReadBatch frame) { self->on_frame(std::move(frame)); });
    read_next();
}

void LogonService::on_checked(bool matches) {
    checking_ = false;
    context_.links.set_checking(link_.get(), false);
    // Closed, or closing at its deadline: too late to accept, and the peer
    // learns nothing, so nothing is counted either.
    if (link_->closing()) return;
    if (matches && known_user_) {
        // The pair starts again, everywhere and at this address; the address
        // keeps its count, so that one known password does not open the way
        // for guesses at other users.
        context_.failed_users.succeeded(user_key_);
        context_.failed_users_at.succeeded(user_at_key_);
        context_.failed_addresses.release(address_key_, LogonLimiter::Clock::now());
        ++context_.counters.logons_accepted;
        if (accepted_then_) {
            log_line("credentials of " + who_ + " accepted");
            return std::exchange(accepted_then_, nullptr)(client_, user_);
        }
        return accept();
    }
    const auto now = LogonLimiter::Clock::now();
    context_.failed_addresses.failed(address_key_, now);
    context_.failed_users.failed(user_key_, now);
    context_.failed_users_at.failed(user_at_key_, now);
    refuse(known_user_ ? "wrong password" : "unknown client or user");
}

void LogonService::refuse(const std::string &log_reason) {
    ++context_.counters.logons_refused;
    // Wrong guesses come as fast as a peer can send them.
    log_peer_line(to_string(link_->peer_address()), "refused logon",
                  "refused " + what_ + " of " + who_ + ": " + log_reason);
    // The caller learns no more than that the logon failed, so that it
    // cannot probe which users exist.
    const std::string message = context_.users ? "logon refused: wrong client, user or password"
                                               : "logon refused: the gateway has no users file";
    end_link(*link_, context_.counters, proto::FrameType::refused, key::logon, message);
}

void LogonService::accept() {
    accepted_ = true;
    link_->cancel_deadline();
    link_->set_frame_timeout(std::chrono::milliseconds(context_.config.frame_timeout_ms));
    link_->end_handshake();
    log_line("logon of " + who_ + " accepted");
    // From now on the link answers the peer's PINGs.
    link_->hand_to({std::nullopt, true},
                   [self = shared_from_this()](ReadBatch frame) { self->on_frame(std::move(frame)); });
    // The gateway's own functions take plain table data only: no codecs.
    link_->send(paired_frame(proto::FrameType::opened, link_->peer_features(), 0, link_->max_payload()));
    // The read started while the check waited goes on; its frame is the first call's.
    read_next();
}

void LogonService::read_next() {
    if (link_->is_open()) link_->read_next();
}

void LogonService::on_frame(ReadBatch frame) {
    // The read pending when the gateway ended the connection: logged already.
    if (ended_by_gateway_) return;
    if (!accepted_) {
        // A refused logon's read ends with its connection; nothing to add.
        if (checking_) on_frame_while_checking(frame);
        return;
    }
    if (frame.what == ReadBatch::Kind::closed) {
        if (collector_.in_call())
            log_line("logon connection of " + who_ + " closed during a call");
        else
            log_line("logon connection of " + who_ + " ended (" + frame.reason + ")");
        return link_->close(frame.reason);
    }
    if (frame.what == ReadBatch::Kind::bad) return protocol_error(frame.reason);
    switch (collector_.add(frame.header.type, frame.payload())) {
        case CallCollector::Step::more:
            return read_next();
        case CallCollector::Step::bad:
            return protocol_error(collector_.reason());
        case CallCollector::Step::complete:
            return answer(collector_.take());
    }
}

void LogonService::on_frame_while_checking(const ReadBatch &frame) {
    if (frame.what == ReadBatch::Kind::closed) {
        if (link_->is_open())
            log_peer_line(to_string(link_->peer_address()), "logon ended",
                          "logon connection of " + who_ + " ended before its password was checked (" +
                              frame.reason + ")");
        return link_->close(frame.reason);
    }
    if (frame.what == ReadBatch::Kind::bad) return protocol_error(frame.reason);
    protocol_error(std::string(proto::frame_type_name(frame.header.type)) + " before OPENED");
}

void LogonService::protocol_error(const std::string &reason) {
    const std::string message = "protocol error: " + reason;
    log_line(LogLevel::warn, "closed logon connection of " + who_ + ": " + message);
    end_link(*link_, context_.counters, proto::FrameType::error, key::protocol, message);
}

void LogonService::answer(BuiltinCall call) {
    answering_ = true;
    log_line("built-in function " + printable(call.function) + " called by " + who_);
    send_reply(run_builtin(std::move(call), [this] { return context_.registry.list(); }));
}

void LogonService::send_reply(BuiltinReply reply) {
    reply_ = std::move(reply);
    table_ = 0;
    offset_ = 0;
    std::vector<proto::Parameter> parameters;
    std::vector<proto::TableHeader> tables;
    for (const auto &p : reply_.parameters) parameters.push_back({p.name, p.type, p.value});
    for (const auto &t : reply_.tables) tables.push_back({t.name, t.type, t.width, t.lines});
    ByteBuffer head;
    if (const auto status = proto::write_reply(head, {parameters, tables}); !status) {
        reply_ = BuiltinReply{proto::Outcome::failure,
                              std::string(key::limit),
                              std::string("the reply does not fit into a frame: ") + status.reason(),
                              {},
                              {}};
        proto::write_reply(head, {});
    }
    link_->send(std::move(head));
    send_next_chunk();
}

void LogonService::send_next_chunk() {
    while (table_ < reply_.tables.size() && offset_ >= reply_.tables[table_].bytes.size()) {
        ++table_;
        offset_ = 0;
    }
    if (table_ >= reply_.tables.size()) return send_reply_end();
    const auto &table = reply_.tables[table_];
    const std::size_t size =
        std::min(proto::line_chunk_bytes(table.width, proto::kTableChunkBytes), table.bytes.size() - offset_);
    ByteBuffer frame;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(table.bytes.data()) + offset_;
    proto::write_table_data(frame, static_cast<std::uint32_t>(table_), proto::ByteView(bytes, size));
    offset_ += size;
    link_->send(std::move(frame), [self = shared_from_this()](bool written) {
        if (written) self->send_next_chunk();
    });
}

void LogonService::send_reply_end() {
    ByteBuffer frame;
    proto::write_reply_end(frame, {reply_.outcome, reply_.key, reply_.message});
    reply_ = {};
    answering_ = false;
    link_->send(std::move(frame));
    // Draining, the connection ends once its reply is out.
    if (draining_) return end_by_gateway(LogLevel::info, "after its call");
    read_next();
}

void LogonService::drain() {
    if (link_->closing()) return;
    draining_ = true;
    if (checking_) return end_by_gateway(LogLevel::info, "before its password was checked");
    if (accepted_ && !in_call()) end_by_gateway(LogLevel::info, "between calls");
}

void LogonService::cut(const std::string &why) {
    if (link_->closing()) return;
    if (accepted_ && in_call()) return end_by_gateway(LogLevel::warn, "cut in a call: " + why);
    drain();
}

void LogonService::end_by_gateway(LogLevel level, const std::string &state) {
    if (link_->closing()) return;
    ended_by_gateway_ = true;
    if (!accepted_) {
        // Its password is not checked: the logon is refused, not failed.
        checking_ = false;
        log_line(level, "refused logon of " + who_ + ": " + kGatewayStopping + " (" + state + ")");
        return say_farewell(*link_, context_.counters, proto::FrameType::refused);
    }
    log_line(level, "logon connection of " + who_ + " ended (" + kGatewayStopping + ", " + state + ")");
    say_farewell(*link_, context_.counters, proto::FrameType::error);
}

}  // namespace nym::gw
