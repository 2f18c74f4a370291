// Keeps count of the open connections (for the connection limit) and of
// those still in their handshake, oldest first (for the handshake limit),
// and can close all of them when the gateway stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
    std::size_t size() const { return links_.size(); }
    std::size_t handshakes() const { return handshakes_.size(); }
    // The connection that has been in its handshake longest, if any.
    std::shared_ptr<FrameLink> oldest_handshake() const;
    // Sends each open link a last frame (an ERROR saying why), then closes it.
    void close_all(const std::vector<std::uint8_t> &last_frame, const std::string &reason);
    // Closes each open link at once, a last frame still on its way or not.
    void close_all_now(const std::string &reason);
    // Called (once) when the last link has gone, or at once when none is
    // open: a stopping gateway waits for that.
    void when_empty(std::function<void()> handler);

private:
    std::map<const FrameLink *, std::weak_ptr<FrameLink>> links_;
    // In their handshake: by the order they came in, and the way back.
    std::map<std::uint64_t, std::weak_ptr<FrameLink>> handshakes_;
    std::map<const FrameLink *, std::uint64_t> handshake_order_;
    std::uint64_t next_order_ = 0;
    std::function<void()> on_empty_;
};

}  // namespace nym::gw
