// A logon connection: the client, user and password of its LOGON are
// checked against the users file by the password checker; once accepted, the
// gateway answers the connection's calls itself with its built-in
// functions, one call at a time. The CREDENTIALS that a caller sends with
// its OPEN are checked the same way (the same waits after failed logons,
// the same answers); once they match, the OPEN goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "builtin_call.h"
#include "call_collector.h"
#include "context.h"
#include "drain.h"
#include "frame_link.h"
#include "secret_text.h"

namespace nym::gw {

class LogonService final : public std::enable_shared_from_this<LogonService>, public DrainTarget {
public:
    // Told the client and user of credentials that matched.
    using Accepted = std::function<void(const std::string &client, const std::string &user)>;

    LogonService(GatewayContext &context, std::shared_ptr<FrameLink> link);

    // Checks the logon; the password is wiped from memory once checked.
    // Without accepted, a match makes the link a logon connection; with
    // it, the link is left to accepted (CREDENTIALS of an OPEN). A refusal
    // ends the link either way.
    void start(std::string client, std::string user, SecretText password, Accepted accepted = {});

    // The gateway stops: a logon still to be checked is refused, a logon
    // connection between calls ends now, one in a call after its reply.
    void drain() override;
    void cut(const std::string &why) override;

private:
    void on_checked(bool matches);
    void refuse(const std::string &log_reason);
    void accept();
    // Reads the next frame unless a read is pending (one started while the
    // password was checked goes on after the logon is accepted).
    void read_next();
    void on_frame(ReadBatch frame);
    // Before the answer to the password check: the peer may only wait or go.
    void on_frame_while_checking(const ReadBatch &frame);
    void protocol_error(const std::string &reason);
    void answer(BuiltinCall call);
    void send_reply(BuiltinReply reply);
    // Sends the reply's table chunks one by one, each after the last was written.
    void send_next_chunk();
    void send_reply_end();
    // A call has begun (frames of it came) and its reply is not all sent.
    bool in_call() const { return collector_.in_call() || answering_; }
    // Ends the connection because the gateway stops; state for the log.
    void end_by_gateway(LogLevel level, const std::string &state);

    GatewayContext &context_;
    std::shared_ptr<FrameLink> link_;
    std::string who_;   // "user U of client C from ADDR" for logs
    std::string what_;  // "logon" or "credentials", for logs
    std::string client_;
    std::string user_;
    Accepted accepted_then_;
    CallCollector collector_;
    BuiltinReply reply_;
    std::size_t table_ = 0;
    std::size_t offset_ = 0;
    bool checking_ = false;
    bool accepted_ = false;
    bool answering_ = false;
    bool draining_ = false;
    bool ended_by_gateway_ = false;
    // Whether the client/user is in the users file (else the check ran
    // against the gateway's dummy hash).
    bool known_user_ = false;
    // What failed logons are counted under: the source address, the
    // client/user pair, and the pair at the address.
    std::string address_key_;
    std::string user_key_;
    std::string user_at_key_;
};

}  // namespace nym::gw
