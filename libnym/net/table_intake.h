// What the TABLE_DATA of one call (at a server) or of one reply (at a
// caller) may bring: the bytes of the tables that are kept go into their
// tables through a TableReceiver; those of a table that is dropped (a reply
// table no entry of the caller names, or every table of a call or reply past
// MAX_TABLE_BYTES) are counted as they arrive and never held. Either way each
// table must get exactly the width x lines bytes its header announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "status.h"
#include "table_hash.h"
#include "table_io.h"

namespace nym::net {

// The bytes of table lines (width x lines per table) that a list brings.
// A sum past 64 bits stays at the largest value.
class TableBytes {
public:
    void add(std::uint64_t width, std::uint64_t lines);
    std::uint64_t total() const { return total_; }
    // "N bytes", or "more than 2^64 bytes" for a sum that stopped.
    std::string text() const;

private:
    std::uint64_t total_ = 0;
};

class TableIntake {
public:
    void clear();
    // The next table of the list, received into table (of the received
    // width).
    void keep(Table *table, std::uint64_t lines);
    // The same, taking a digest of its bytes as they arrive.
    Status keep_hashed(Table *table, std::uint64_t lines);
    // The next table of the list, whose bytes are counted and dropped.
    void drop(std::string_view name, std::uint32_t width, std::uint64_t lines);
    // Takes one chunk: into its table, or counted only. A chunk for no table
    // of the list, or past its table's bytes, is a fault (key
    // NYM_ERROR_PROTOCOL).
    Status accept(const proto::TableChunk &chunk);
    // Every table has all its bytes; else the first in the list that has not.
    Status check_complete() const;
    // The digest of list entry index, kept with keep_hashed and complete.
    bool digest(std::size_t index, TableDigest &digest) const;

private:
    static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

    TableReceiver receiver_;
    // Bytes per list entry, kept or dropped: checked before a chunk goes on.
    proto::TableTally tally_;
    // Per list entry: its index among the receiver's targets, or kDropped.
    std::vector<std::size_t> route_;
    std::vector<std::string> names_;
    std::size_t kept_ = 0;
};

}  // namespace nym::net
