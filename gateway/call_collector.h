// Gathers the frames of one call on a logon connection (CALL, TABLE_DATA
// frames, CALL_END) into a builtin_call, checking that every table gets
// exactly width x lines bytes. Table bytes beyond max_table_bytes in all are
// counted and dropped rather than held, so a large call cannot grow the
// gateway's memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builtin_call.h"
#include "protocol.h"

namespace nym::gw {

class call_collector {
public:
    explicit call_collector(std::uint64_t max_table_bytes) : max_table_bytes_(max_table_bytes) {}

    enum class step { more, complete, bad };
    // Takes the next frame of the call. After bad, reason() says why.
    step add(proto::FrameType type, proto::ByteView payload);
    const std::string &reason() const { return reason_; }
    // Whether a CALL has started a call that is not complete yet.
    bool in_call() const { return started_; }
    // The call, after complete; the collector is then ready for the next one.
    builtin_call take();

private:
    step start_call(proto::ByteView payload);
    step add_chunk(proto::ByteView payload);
    step end_call(proto::ByteView payload);
    step fail(std::string reason);

    std::uint64_t max_table_bytes_;
    builtin_call call_;
    std::vector<std::uint64_t> received_;  // bytes per table, kept or not
    bool started_ = false;
    std::string reason_;
};

}  // namespace nym::gw
