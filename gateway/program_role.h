// What a registered server and a caller of a program ID have in common:
// their link, the program ID, a timer for the role's own waits (the idle
// checks of a server, the wait of a caller for one), the reads of the link
// until a session takes it, and the step into that session.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "context.h"
#include "drain.h"
#include "frame_link.h"
#include "peer_identity.h"

namespace nym::gw {

class ProgramRole : public std::enable_shared_from_this<ProgramRole>, public DrainTarget {
public:
    // A stopping gateway lets an idle server or a waiting caller go at
    // once, draining or cutting alike; once paired, the session drains.
    void cut(const std::string &) override { drain(); }

    ProgramRole(const ProgramRole &) = delete;
    ProgramRole &operator=(const ProgramRole &) = delete;

    FrameLink &link() { return *link_; }
    const std::string &program() const { return program_; }
    // When the peer took this role (registered, or opened its call).
    std::chrono::system_clock::time_point since() const { return since_; }
    // Which end of a session the peer is.
    proto::Peer peer() const { return peer_; }
    // Its certificate or proved user, if any.
    const PeerIdentity &identity() const { return identity_; }
    // The peer for a log line: its address and identity.
    std::string who() const { return link_->peer() + identity_.log_suffix(); }
    // Leaves the role's own state for a session, which takes the link over:
    // the timer stops, the link accepts the session's codecs (those both
    // ends can unpack) and the peer learns of it (OPENED or SESSION).
    void pair(std::uint8_t codecs);

protected:
    // paired_with: the frame that tells the peer its session has begun.
    ProgramRole(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program,
                PeerIdentity identity, proto::Peer peer, proto::FrameType paired_with);
    ~ProgramRole() = default;

    // The link is the role's: frame_timeout_ms counts from now, and what it
    // reads goes to on_own_batch until the role is paired.
    void own_link();
    virtual void on_own_batch(ReadBatch batch) = 0;
    template <class Role>
    std::shared_ptr<Role> self() {
        return std::static_pointer_cast<Role>(shared_from_this());
    }

    GatewayContext &context_;
    std::shared_ptr<FrameLink> link_;
    std::string program_;
    asio::steady_timer timer_;
    bool paired_ = false;

private:
    PeerIdentity identity_;
    proto::Peer peer_;
    proto::FrameType paired_with_;
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
};

}  // namespace nym::gw
