// What a stopping gateway lets finish. On SIGTERM or SIGINT the gateway
// stops accepting and tells everything that holds a peer to drain: an idle
// server or a waiting caller is let go at once, a session or a logon
// connection between calls ends at once, one in a call ends after its
// reply. When the shutdown grace is over (or at once, without one, or on a
// second signal) what is left is cut. Every ending says that the gateway is
// stopping, never that a peer failed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace nym::gw {

class DrainTarget {
public:
    // The gateway stops: end now unless a call runs, then after its reply.
    virtual void drain() = 0;
    // End now; why: what cut the grace short, for the log ("the shutdown
    // grace of N ms is over").
    virtual void cut(const std::string &why) = 0;

protected:
    ~DrainTarget() = default;
};

// The drain targets of one gateway, held weakly: a target that has gone
// is skipped, and forgotten as the list grows.
class DrainList {
public:
    void add(const std::shared_ptr<DrainTarget> &target);
    // The targets still there, oldest first.
    std::vector<std::shared_ptr<DrainTarget>> live() const;
    // Entries held, gone ones included (for the tests of the forgetting).
    std::size_t entries() const { return targets_.size(); }

private:
    std::vector<std::weak_ptr<DrainTarget>> targets_;
    // The size at which gone targets are forgotten next: twice what was
    // left the last time, so that adding costs a constant time on average.
    std::size_t forget_at_ = kFirstForget;
    static constexpr std::size_t kFirstForget = 64;
};

// What a peer is told, and the log says, when the gateway ends its work.
inline constexpr const char *kGatewayStopping = "the gateway is stopping";

}  // namespace nym::gw
