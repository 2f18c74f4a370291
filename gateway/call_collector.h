// Gathers the frames of one call on a logon connection (CALL, TABLE_DATA
// frames, CALL_END) into a BuiltinCall, checking with the protocol's
// TableTally that every table gets exactly width x lines bytes. A table's
// bytes grow with the TABLE_DATA that arrives; when the tables announce more
// than max_table_bytes in all, their bytes are counted and dropped rather
// than held, so a large call cannot grow the gateway's memory. With a pool,
// the bytes kept are also counted against the total of all calls at once:
// a chunk that would take the pool past its limit drops the call's bytes
// (those held so far freed at once) and the rest are counted only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "builtin_call.h"
#include "protocol.h"

namespace nym::gw {

class CallCollector {
public:
    explicit CallCollector(std::uint64_t max_table_bytes, std::shared_ptr<BuiltinPool> pool = nullptr)
        : max_table_bytes_(max_table_bytes), pool_(std::move(pool)) {}

    enum class Step { more, complete, bad };
    // Takes the next frame of the call. After bad, reason() says why.
    Step add(proto::FrameType type, proto::ByteView payload);
    const std::string &reason() const { return reason_; }
    // Whether a CALL has started a call that is not complete yet.
    bool in_call() const { return started_; }
    // The call, after complete; the collector is then ready for the next one.
    BuiltinCall take();

private:
    Step start_call(proto::ByteView payload);
    Step add_chunk(proto::ByteView payload);
    Step end_call(proto::ByteView payload);
    Step fail(std::string reason);
    // Frees the bytes kept so far; the rest of the call is counted only.
    void drop_for_total();

    std::uint64_t max_table_bytes_;
    std::shared_ptr<BuiltinPool> pool_;
    BuiltinCall call_;
    proto::TableTally tally_;  // bytes per table, kept or not
    bool started_ = false;
    std::string reason_;
};

}  // namespace nym::gw
