// 128-bit digests of table lines, taken while lines arrive and again when a
// table is sent back, so a server can tell that a reply table holds exactly
// the lines it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tables.h"

namespace nym::net {

struct TableDigest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const TableDigest &) const = default;
};

// A digest over bytes given in pieces; the pieces may be cut anywhere.
class TableHasher {
public:
    TableHasher();
    ~TableHasher();
    TableHasher(const TableHasher &) = delete;
    TableHasher &operator=(const TableHasher &) = delete;

    // False when no memory was had for the hash state.
    bool ok() const { return state_ != nullptr; }
    void update(const void *data, std::size_t size);
    TableDigest digest() const;

private:
    struct State;
    State *state_;
};

// The digest of all lines of a table, as a hasher fed with them in order
// gives it. False when no memory was had for the hash state.
bool digest_table(const Table &table, TableDigest &digest);

}  // namespace nym::net
