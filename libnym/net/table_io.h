// Table lines on the wire: sent as TABLE_DATA frames straight from table
// storage in gathered writes, received by appending runs of lines.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame_stream.h"
#include "packing.h"
#include "protocol.h"
#include "table_hash.h"
#include "tables.h"

namespace nym::net {

// Collects the pieces of one message (frames already encoded, and table
// lines by reference) and writes them with as few system calls as the
// pieces allow: a small call goes out in one write.
class MessageWriter {
public:
    // Pieces gathered for one write: when they run out, the writer writes
    // what it has and gathers again.
    static constexpr std::size_t kPiecesPerWrite = 64;

    explicit MessageWriter(FrameStream &stream) : stream_(stream) {}
    // Table data packed with codec (0: plain) where packing pays.
    MessageWriter(FrameStream &stream, Packer &packer, std::uint8_t codec)
        : stream_(stream), packer_(&packer), codec_(codec) {}
    // The bytes must stay unchanged until flush().
    void add(const void *data, std::size_t size);
    // TABLE_DATA frames for all lines of table, as table list entry index.
    void add_table(std::uint32_t index, const Table &table);
    Status flush();
    // Bytes of table lines added, and what they took on the wire (frame
    // heads and packed or plain bytes).
    std::uint64_t table_bytes() const { return table_bytes_; }
    std::uint64_t table_wire_bytes() const { return table_wire_bytes_; }

private:
    // After a chunk that did not pay to pack, this many go plain before
    // packing is tried again: data that does not pack costs little time.
    static constexpr unsigned kPlainAfterMiss = 8;
    static constexpr std::size_t kMaxHeadSize =
        std::max(proto::kTableDataHeadSize, proto::kPackedDataHeadSize);
    using Head = std::array<std::uint8_t, kMaxHeadSize>;

    // The slot of the next piece, after writing the pieces gathered when
    // they have run out; kPiecesPerWrite once a write has failed.
    std::size_t next_slot();
    // Adds a frame head of the writer's own. It is copied into the head
    // storage of the piece slot that carries it, which is only used again
    // after the write that sends that piece: a head cannot be overwritten
    // before it is sent, wherever the writes fall.
    template <std::size_t N>
    void add_head(const std::array<std::uint8_t, N> &head);
    // Writes one TABLE_DATA frame of the pieces collected for it (none once
    // a write has failed) and starts the next frame empty.
    void add_frame(std::uint32_t index);
    void add_plain_frame(std::uint32_t index);
    // The same, packed; false when packing did not pay.
    bool add_packed_frame(std::uint32_t index);

    FrameStream &stream_;
    std::array<iovec, kPiecesPerWrite> pieces_{};
    // heads_[i] holds the bytes of pieces_[i] when that piece is a head.
    std::array<Head, kPiecesPerWrite> heads_{};
    std::size_t piece_count_ = 0;
    std::vector<iovec> frame_pieces_;
    std::size_t frame_bytes_ = 0;
    Status status_;
    Packer *packer_ = nullptr;
    std::uint8_t codec_ = 0;
    unsigned plain_left_ = 0;
    std::uint64_t table_bytes_ = 0;
    std::uint64_t table_wire_bytes_ = 0;
};

// "table data B bytes sent as W bytes with CODEC", for traces.
std::string describe_packing(const MessageWriter &writer, std::uint8_t codec);

// Takes the TABLE_DATA chunks of one call or reply into their tables. Each
// table must receive exactly its declared lines; a chunk may end inside a
// line (only lines wider than a chunk are cut so).
//
// Storage grows with the bytes that arrive, never with the widths and line
// counts a peer announces: whole lines go into the table's storage, which
// grows geometrically with them; a line begun where the table has no room
// left is gathered in a buffer of the receiver's that starts at
// kFirstPendingBytes and doubles as its bytes come (up to the width), and
// only goes into the table once it is whole.
class TableReceiver {
public:
    static constexpr std::size_t kFirstPendingBytes = 256;

    void clear() {
        targets_.clear();
        tally_.clear();
    }
    // The next table of the list, in order; its width is the received width.
    void add_target(Table *table, std::uint64_t lines);
    // The same, taking a digest of its bytes as they arrive.
    Status add_hashed_target(Table *table, std::uint64_t lines);
    Status accept(const proto::TableChunk &chunk);
    // Every table has all its lines.
    Status check_complete() const;
    // The digest of table index's bytes, once complete; false when it was
    // not hashed.
    bool digest(std::size_t index, TableDigest &digest) const;
    // Bytes held for lines not yet whole (outside the tables' storage).
    std::size_t pending_bytes() const;

private:
    struct FreeBytes {
        void operator()(char *p) const { std::free(p); }
    };
    struct Target {
        Table *table;
        // The line being filled: in the table's storage where it had room,
        // else in pending (which is kept for the next such line).
        char *partial = nullptr;
        std::unique_ptr<char, FreeBytes> pending;
        std::size_t pending_capacity = 0;
        std::size_t partial_used = 0;
        std::unique_ptr<TableHasher> hasher;  // null when not hashed
    };
    Status append(Target &t, const std::uint8_t *data, std::size_t size);
    // Makes room in t.pending for bytes; false when memory runs out.
    static bool reserve_pending(Target &t, std::size_t bytes);

    std::vector<Target> targets_;
    proto::TableTally tally_;  // bytes received per target
};

}  // namespace nym::net
