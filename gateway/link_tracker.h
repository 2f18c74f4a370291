// Keeps count of the open connections (for the connection limit) and of
// those still in their handshake (for the handshake limit), chooses the
// one that makes room at that limit, and can close all of them when the
// gateway stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nym::gw {

class FrameLink;

class LinkTracker {
public:
    // A new connection; it counts as in its handshake until end_handshake.
    void add(const std::shared_ptr<FrameLink> &link);
    void remove(const FrameLink *link);
    void end_handshake(const FrameLink *link);
    // The link's peer address has changed (a PROXY protocol header named
    // the client behind a balancer): it counts for that address from now.
    void readdress(const FrameLink *link);
    // Whether the link's password check (LOGON or CREDENTIALS) is queued or
    // running: such a link is never closed to make room, so that a flood of
    // new connections cannot throw away the logons that wait their turn.
    void set_checking(const FrameLink *link, bool checking);
    std::size_t size() const { return links_.size(); }
    std::size_t handshakes() const { return handshakes_.size(); }
    // The connection in its handshake to close to make room for a new one:
    // of the peer address with the most such connections that may be
    // closed (none whose password is checked), the one that came first;
    // null when every connection in its handshake waits for its check.
    std::shared_ptr<FrameLink> handshake_to_close() const;
    // Sends each open link a last frame (an ERROR saying why), then closes it.
    void close_all(const std::vector<std::uint8_t> &last_frame, const std::string &reason);
    // Closes each open link at once, a last frame still on its way or not.
    void close_all_now(const std::string &reason);
    // Called (once) when the last link has gone, or at once when none is
    // open: a stopping gateway waits for that.
    void when_empty(std::function<void()> handler);

private:
    struct InHandshake {
        std::string address;
        std::uint64_t order = 0;  // of coming in
        bool checking = false;
    };
    // The links of one address that may make room, by their order.
    using Closable = std::map<std::uint64_t, std::weak_ptr<FrameLink>>;
    // An address among those with links that may make room: most such
    // links first, then the one whose first link came first.
    struct Rank {
        std::size_t count;
        std::uint64_t first;
        std::string address;
        bool operator<(const Rank &other) const {
            if (count != other.count) return count > other.count;
            if (first != other.first) return first < other.first;
            return address < other.address;
        }
    };

    // Takes the link out of, or puts it into, the ones that may make room.
    void leave_closable(const InHandshake &entry);
    void join_closable(const InHandshake &entry, const std::weak_ptr<FrameLink> &link);
    // The address's place in ranks_ from its closable links (none: no place).
    void unrank(const std::string &address);
    void rank(const std::string &address);

    std::map<const FrameLink *, std::weak_ptr<FrameLink>> links_;
    std::map<const FrameLink *, InHandshake> handshakes_;
    std::map<std::string, Closable, std::less<>> closable_;
    std::set<Rank> ranks_;
    std::uint64_t next_order_ = 0;
    std::function<void()> on_empty_;
};

}  // namespace nym::gw
