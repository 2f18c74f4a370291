// Keeps count of the open connections (for the connection limit) and can
// close all of them when the gateway stops.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

namespace nym::gw {

class frame_link;

class link_tracker {
public:
    void add(const std::shared_ptr<frame_link> &link);
    void remove(const frame_link *link);
    std::size_t size() const { return links_.size(); }
    void close_all();

private:
    std::map<const frame_link *, std::weak_ptr<frame_link>> links_;
};

}  // namespace nym::gw
