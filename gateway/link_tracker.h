// Keeps count of the open connections (for the connection limit) and can
// close all of them when the gateway stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nym::gw {

class frame_link;

class link_tracker {
public:
    void add(const std::shared_ptr<frame_link> &link);
    void remove(const frame_link *link);
    std::size_t size() const { return links_.size(); }
    // Sends each open link a last frame (an ERROR saying why), then closes it.
    void close_all(const std::vector<std::uint8_t> &last_frame, const std::string &reason);

private:
    std::map<const frame_link *, std::weak_ptr<frame_link>> links_;
};

}  // namespace nym::gw
