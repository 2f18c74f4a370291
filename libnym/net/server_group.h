// A server's registration: one attempt at one gateway, and the
// registration with every gateway of a group, held until one of them pairs
// a caller with the server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "frame_stream.h"
#include "status.h"

namespace nym::net {

class ServerConnection;

// Where and under which program ID a server registers, from its destination
// and options.
struct Registration : GatewayEndpoint {
    int register_retry_ms = kDefaultRegisterRetryMs;
};

// One attempt at r's gateway (host and port; r.group is not looked at).
// passing tells whether the failure may pass when tried again: the gateway
// could not be reached, or it ended the connection (or said it is stopping,
// key NYM_ERROR_CLOSED) before it answered. A refusal and every other
// failure are final.
std::unique_ptr<ServerConnection> try_register(const Registration &r, bool trace, Status &status,
                                               bool &passing);

// A pause of delay_ms drawn at random from its upper half, so that servers
// that lost the same gateway do not all come back at the same instant.
int jittered(int delay_ms);

// The pauses before a gateway of a group that failed is tried again while
// the registration holds at another: the first, doubled after each failure
// up to the cap.
inline constexpr int kGroupFirstRetryDelayMs = 1000;
inline constexpr int kGroupMaxRetryDelayMs = 60000;

// The registrations of one server with the gateways of a group.
//
// register_all registers with each gateway in turn and gives a server
// connection as soon as one of them has taken the registration. The
// connection's own stream stays closed until wait_for_session (called by
// NymDispatch) sees a gateway pair a caller with the server: that gateway's
// stream becomes the connection's, and the registrations at all the others
// are withdrawn (their connections closed) for the length of the session,
// so that no second caller is paired with a busy server. While it waits,
// it answers every gateway's PING and tries the gateways that failed again,
// with pauses from kGroupFirstRetryDelayMs doubling to kGroupMaxRetryDelayMs.
class RegistrationGroup {
public:
    // Registers with every gateway of r.group. While none has taken the
    // registration, gateways that could not be reached are tried again as
    // one gateway is (100 ms doubling to 1 s) until r.register_retry_ms from
    // the first try; refusals are not. Fails, naming every gateway and why,
    // when no gateway took it in that time or every one refused.
    static std::unique_ptr<ServerConnection> register_all(const Registration &r, bool trace, Status &status);

    // Waits until a gateway of the group pairs a caller with c's server.
    // Fails when every registration has ended and no gateway takes it again
    // before the next try is due.
    Status wait_for_session(ServerConnection &c);

    RegistrationGroup(const RegistrationGroup &) = delete;
    RegistrationGroup &operator=(const RegistrationGroup &) = delete;

private:
    using Clock = std::chrono::steady_clock;

    struct Member {
        Registration settings;  // aimed at this gateway
        std::string where;      // host:port, for messages
        FrameStream stream;     // open while this gateway holds the registration
        Status failure;         // why it does not, after a failed try
        bool final = false;     // the failure is one that trying again soon will not mend
        Clock::time_point next_try{};
        int delay_ms = 0;
    };

    RegistrationGroup(const Registration &r, bool trace);
    void attempt(Member &m, bool quick);
    void schedule(Member &m, bool quick);
    void lost(Member &m, Status why);
    std::size_t held() const;
    // The earliest try due, among the members that are tried again.
    bool next_due(bool final_too, Clock::time_point &at) const;
    Status failure(std::string_view what) const;

    std::string destination_;
    std::string program_id_;
    bool trace_ = false;
    std::vector<Member> members_;
};

}  // namespace nym::net
