/*
 * Runs the frames of a call through a small state machine: add dispatches on the frame type, CALL
 * sets up call_ and the tally, TABLE_DATA fills them, and CALL_END checks that every table is
 * full. started_ stays set until take clears it, so take has to follow complete before the next
 * CALL is accepted. The tally counts bytes whether they are kept or dropped, so a dropped call is
 * held to the same sizes as a kept one.
 */
#include "call_collector.h"

#include "text_parse.h"

namespace nym::gw {

CallCollector::Step CallCollector::add(proto::FrameType type, proto::ByteView payload) {
    if (type == proto::FrameType::call) return start_call(payload);
    if (type == proto::FrameType::table_data) return add_chunk(payload);
    if (type == proto::FrameType::call_end) return end_call(payload);
    return fail(std::string(proto::frame_type_name(type)) + " is not part of a call");
}

CallCollector::Step CallCollector::start_call(proto::ByteView payload) {
    if (started_) return fail("CALL inside a call");
    proto::CallHead head;
    if (const auto status = proto::read_call(payload, head); !status) return fail(status.reason());
    call_ = BuiltinCall{};
    call_.function = std::string(head.function);
    std::uint64_t announced = 0;
    tally_.clear();
    for (const auto &parameter : head.parameters)
        call_.parameters.push_back(
            {std::string(parameter.name), parameter.type, std::string(parameter.value)});
    for (const auto &table : head.tables) {
        // The gateway answers with its own lines: it never offers a table
        // back as unchanged, so the caller's marker bit is not kept.
        call_.tables.push_back(
            {std::string(table.name), table.type & proto::kTableTypeMask, table.width, table.lines, {}});
        tally_.add_table(table.width, table.lines);
        // Each product is below 2^62, but a few of them add up past 2^64:
        // the sum stops growing once it is over the bound, so it cannot
        // wrap around to a small number.
        if (announced <= max_table_bytes_) announced += std::uint64_t{table.width} * table.lines;
    }
    // Decided from the announced sizes before a byte arrives: with a limit of 1000, tables of 84 x
    // 10 and 20 x 10 announce 1040 and are dropped, while exactly 1000 is kept.
    call_.tables_dropped = announced > max_table_bytes_;
    // The share holds nothing yet; add_chunk grows it. A null share means that nothing is counted
    // against a pool.
    if (pool_ && !call_.tables_dropped && announced > 0)
        call_.held = std::make_shared<BuiltinPool::Share>(pool_);
    started_ = true;
    return Step::more;
}

CallCollector::Step CallCollector::add_chunk(proto::ByteView payload) {
    if (!started_) return fail("TABLE_DATA outside a call");
    proto::TableChunk chunk;
    if (const auto status = proto::read_table_data(payload, chunk); !status) return fail(status.reason());
    // Has to come first: its index check is what lets the code below index call_.tables, and
    // end_call relies on dropped bytes having been counted too.
    switch (tally_.take(chunk.index, chunk.bytes.size())) {
        case proto::TableTally::Fault::none:
            break;
        case proto::TableTally::Fault::no_such_table:
            return fail("TABLE_DATA for a table the call does not have");
        case proto::TableTally::Fault::too_many_bytes:
            return fail("table " + printable(call_.tables[chunk.index].name) +
                        " got more bytes than width x lines");
    }
    if (call_.tables_dropped) return Step::more;
    // The pool is asked before the bytes are stored. A refusal is not a protocol error: the rest
    // of the call is still read, and the flags tell the function later.
    if (call_.held && !call_.held->grow(chunk.bytes.size())) {
        drop_for_total();
        return Step::more;
    }
    call_.tables[chunk.index].bytes.append(chunk.bytes.begin(), chunk.bytes.end());
    return Step::more;
}

void CallCollector::drop_for_total() {
    call_.tables_dropped = true;
    call_.dropped_for_total = true;
    // Swapping with an empty temporary frees the buffer at once, where clear() could keep its
    // capacity.
    for (auto &table : call_.tables) std::string().swap(table.bytes);
    call_.held.reset();
}

CallCollector::Step CallCollector::end_call(proto::ByteView payload) {
    if (!started_) return fail("CALL_END outside a call");
    if (const auto status = proto::read_empty(payload); !status) return fail(status.reason());
    // An index equal to size() means that no table is short, which also covers a call without
    // tables.
    if (const std::size_t i = tally_.first_incomplete(); i < tally_.size())
        return fail("table " + printable(call_.tables[i].name) + " got fewer bytes than width x lines");
    return Step::complete;
}

BuiltinCall CallCollector::take() {
    started_ = false;
    tally_.clear();
    // What the move leaves in call_ does not matter, since start_call assigns a fresh BuiltinCall.
    return std::move(call_);
}

CallCollector::Step CallCollector::fail(std::string reason) {
    reason_ = std::move(reason);
    return Step::bad;
}

}  // namespace nym::gw
