// The start of every connection: from a balancer in proxy_protocol_from,
// first its PROXY protocol header, whose client then stands for the peer
// (its address must be allowed as the balancer's is otherwise); a PROXY
// header from anyone else, or none from a balancer, ends the connection.
// Then its first byte tells TLS from plain; a
// TLS connection runs its TLS handshake; then the preamble both ways (the
// peer's within the preamble time) and the first frame, all within the
// logon time. REGISTER makes it a registered server, OPEN a caller of a
// registered program (after CREDENTIALS, when the access rules want a
// user), LOGON a logon connection; anything else, or a peer address or
// program ID that is not allowed, ends it with a logged reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "access_rules.h"
#include "context.h"
#include "frame_link.h"
#include "peer_identity.h"
#include "secret_text.h"

namespace nym::gw {

class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    // proxied: the peer is a balancer of proxy_protocol_from, whose
    // connection begins with a PROXY protocol header.
    Handshake(GatewayContext &context, std::shared_ptr<FrameLink> link, bool proxied = false);
    void start();

private:
    // Ends the link with an ERROR saying reason unless the handshake has
    // moved on by then; replaces the deadline set before.
    void give_up_after(std::uint32_t milliseconds, std::string reason);
    void on_proxy_header(ProxyOutcome outcome, const ProxyHeader &header);
    // Waits for the first byte of TLS or the preamble.
    void detect_transport();
    void on_first_byte(FirstByte first);
    void on_tls_handshake(const std::string &failure);
    void on_preamble(PreambleOutcome outcome);
    void on_first_frame(ReadBatch frame);
    // REGISTER or OPEN: a program ID, from a peer address allowed for the
    // role and granted by the access file (when there is one), makes the
    // connection a registered server or a caller.
    void on_program_frame(const ReadBatch &frame);
    // The access rules would grant an OPEN of program to a user: a caller
    // that can answer is asked for one (LOGON_WANTED).
    void ask_for_credentials(std::string program);
    void on_credentials(ReadBatch frame);
    void on_credentials_accepted(const std::string &client, const std::string &user);
    // Granted: the link leaves its handshake as a server or a caller.
    void take_program(bool server, std::string program);
    // The peer's certificate, and the user it proved with CREDENTIALS.
    PeerIdentity identity() const;
    void on_logon(const ReadBatch &frame);
    // A LOGON or CREDENTIALS read from the frame into the texts (the
    // frame's password bytes are wiped); false when it was refused.
    bool read_password_frame(const ReadBatch &frame, std::string &client, std::string &user,
                             SecretText &password);
    // What the access rules know of this peer, with a proved user if any.
    AccessPeer access_peer(const std::string &client = {}, const std::string &user = {}) const;
    // Sends REFUSED or ERROR with the reason, logs it (with the peer's
    // identity, unless the reason names it already) and closes.
    void refuse(proto::FrameType type, std::string_view key, const std::string &reason,
                bool reason_names_peer = false);
    // The same for the REGISTER or OPEN of program, which counts it among
    // the program's refusals.
    void refuse_program(std::string_view program, std::string_view key, const std::string &reason,
                        bool reason_names_peer = false);

    GatewayContext &context_;
    std::shared_ptr<FrameLink> link_;
    std::chrono::steady_clock::time_point started_;
    std::string program_;  // of an OPEN waiting for its CREDENTIALS
    // The user and client of CREDENTIALS that matched.
    std::string user_;
    std::string client_;
    bool proxied_ = false;
};

}  // namespace nym::gw
