#include "table_io.h"

#include <algorithm>
#include <cstring>

#include "errors.h"

namespace nym::net {
namespace {

Status no_memory(const Table &table) {
    return Status::fail(key::memory, "no memory for the lines of table " + table.name());
}

}  // namespace

std::size_t MessageWriter::next_slot() {
    if (status_ && piece_count_ == kPiecesPerWrite) status_ = flush();
    return status_ ? piece_count_ : kPiecesPerWrite;
}

void MessageWriter::add(const void *data, std::size_t size) {
    if (size == 0) return;
    const std::size_t slot = next_slot();
    if (slot == kPiecesPerWrite) return;
    pieces_[slot] = iovec{const_cast<void *>(data), size};
    piece_count_ = slot + 1;
}

template <std::size_t N>
void MessageWriter::add_head(const std::array<std::uint8_t, N> &head) {
    static_assert(N <= kMaxHeadSize);
    const std::size_t slot = next_slot();
    if (slot == kPiecesPerWrite) return;
    std::copy(head.begin(), head.end(), heads_[slot].begin());
    pieces_[slot] = iovec{heads_[slot].data(), N};
    piece_count_ = slot + 1;
}

bool MessageWriter::add_packed_frame(std::uint32_t index) {
    if (plain_left_ > 0) {
        --plain_left_;
        return false;
    }
    const proto::ByteView packed =
        packer_->pack(codec_, frame_pieces_.data(), frame_pieces_.size(), frame_bytes_);
    if (packed.empty()) {
        plain_left_ = kPlainAfterMiss;
        return false;
    }
    add_head(proto::encode_packed_data_head(codec_, index, static_cast<std::uint32_t>(frame_bytes_),
                                            static_cast<std::uint32_t>(packed.size())));
    add(packed.data(), packed.size());
    // The packer's buffer is used again for the next chunk.
    status_ = flush();
    table_bytes_ += frame_bytes_;
    table_wire_bytes_ += proto::kPackedDataHeadSize + packed.size();
    return true;
}

void MessageWriter::add_frame(std::uint32_t index) {
    // Testing codec_ first matters: a writer built without a packer has codec 0 and a null
    // packer_.
    if (status_ && frame_bytes_ > 0 && !(codec_ != 0 && add_packed_frame(index))) add_plain_frame(index);
    // The collected lines are done with, sent or not: after a failed write
    // nothing more goes out, and add_table ends with the next run.
    frame_pieces_.clear();
    frame_bytes_ = 0;
}

void MessageWriter::add_plain_frame(std::uint32_t index) {
    table_bytes_ += frame_bytes_;
    table_wire_bytes_ += proto::kTableDataHeadSize + frame_bytes_;
    add_head(proto::encode_table_data_head(index, static_cast<std::uint32_t>(frame_bytes_)));
    for (const iovec &piece : frame_pieces_) add(piece.iov_base, piece.iov_len);
}

void MessageWriter::add_table(std::uint32_t index, const Table &table) {
    const std::size_t width = static_cast<std::size_t>(table.width());
    // Whole lines per frame, as many as fit in a chunk, gathered across the
    // table's runs; only a line wider than a chunk is cut. The chunk fits
    // the peer's frame limit.
    const std::size_t chunk = proto::line_chunk_bytes(width, stream_.table_chunk_bytes());
    table.for_each_run([&](const char *data, std::size_t lines) {
        const std::size_t bytes = lines * width;
        for (std::size_t done = 0; done < bytes && status_;) {
            // Takes the smaller of the room left in the frame and the bytes left in the run. With
            // a chunk of 1000 bytes, runs of 700 and 800 give one frame of 700 + 300, and 500
            // bytes start the next.
            const std::size_t n = chunk - frame_bytes_ < bytes - done ? chunk - frame_bytes_ : bytes - done;
            frame_pieces_.push_back(iovec{const_cast<char *>(data + done), n});
            frame_bytes_ += n;
            done += n;
            if (frame_bytes_ == chunk) add_frame(index);
        }
    });
    // Sends the last, shorter frame; with nothing collected, as for a table without lines, no
    // frame is made.
    add_frame(index);
}

Status MessageWriter::flush() {
    if (status_ && piece_count_ > 0) status_ = stream_.send_gather(pieces_.data(), piece_count_);
    piece_count_ = 0;
    return status_;
}

std::string describe_packing(const MessageWriter &writer, std::uint8_t codec) {
    return "table data " + std::to_string(writer.table_bytes()) + " bytes sent as " +
           std::to_string(writer.table_wire_bytes()) + " bytes with " + proto::codec_name(codec);
}

void TableReceiver::add_target(Table *table, std::uint64_t lines) {
    Target t{};
    t.table = table;
    targets_.push_back(std::move(t));
    // targets_ and tally_ grow together, so one index serves both.
    tally_.add_table(static_cast<std::uint32_t>(table->width()), lines);
}

Status TableReceiver::add_hashed_target(Table *table, std::uint64_t lines) {
    // Made before the target is added, so a failure here leaves the list as it was.
    auto hasher = std::make_unique<TableHasher>();
    if (!hasher->ok()) return Status::fail(key::memory, "no memory to check table " + table->name());
    add_target(table, lines);
    targets_.back().hasher = std::move(hasher);
    return {};
}

bool TableReceiver::digest(std::size_t index, TableDigest &digest) const {
    if (index >= targets_.size() || !targets_[index].hasher) return false;
    digest = targets_[index].hasher->digest();
    return true;
}

Status TableReceiver::accept(const proto::TableChunk &chunk) {
    // This comes before any use of targets_[chunk.index]: the tally turns away an index outside
    // the list and bytes beyond the announced lines.
    switch (tally_.take(chunk.index, chunk.bytes.size())) {
        case proto::TableTally::Fault::none:
            break;
        case proto::TableTally::Fault::no_such_table:
            return Status::fail(key::protocol, "table data for table " + std::to_string(chunk.index + 1) +
                                                   " of a list of " + std::to_string(targets_.size()));
        case proto::TableTally::Fault::too_many_bytes:
            return Status::fail(key::protocol, "table " + targets_[chunk.index].table->name() +
                                                   " received more lines than announced");
    }
    Target &t = targets_[chunk.index];
    if (t.hasher) t.hasher->update(chunk.bytes.data(), chunk.bytes.size());
    return append(t, chunk.bytes.data(), chunk.bytes.size());
}

bool TableReceiver::reserve_pending(Target &t, std::size_t bytes) {
    if (bytes <= t.pending_capacity) return true;
    const std::size_t width = static_cast<std::size_t>(t.table->width());
    // Doubling keeps reallocations few, and the width is the upper limit. For a width of 1000 the
    // buffer goes 256, 512, 1000. The limit still covers the request, since append asks for no
    // more than one line.
    std::size_t capacity = std::max({bytes, 2 * t.pending_capacity, kFirstPendingBytes});
    if (capacity > width) capacity = width;
    char *grown = static_cast<char *>(std::realloc(t.pending.get(), capacity));
    // A failed realloc leaves the old block alive, still owned by t.pending.
    if (grown == nullptr) return false;
    (void)t.pending.release();
    // realloc has already dealt with the old block, so it was released above; reset would
    // otherwise free it a second time.
    t.pending.reset(grown);
    t.pending_capacity = capacity;
    return true;
}

Status TableReceiver::append(Target &t, const std::uint8_t *data, std::size_t size) {
    const std::size_t width = static_cast<std::size_t>(t.table->width());
    while (size > 0) {
        // A line may have been begun by an earlier chunk; it must be finished before whole lines
        // can be copied directly.
        const bool in_line = t.partial != nullptr || t.partial_used > 0;
        if (!in_line && size >= width) {
            std::size_t got = 0;
            char *run = t.table->append_run(size / width, got);
            // May give room for fewer lines than asked, so only got lines are consumed and the
            // loop asks again for the rest.
            if (run == nullptr) break;
            std::memcpy(run, data, got * width);
            data += got * width;
            size -= got * width;
            continue;
        }
        // Part of a line: into room the table already has, else gathered
        // until the line is whole.
        if (!in_line && t.table->spare_lines() > 0) t.partial = t.table->append();
        // Stops at the end of the line: with width 10, 7 bytes held and 5 arriving, 3 finish the
        // line and 2 begin the next.
        const std::size_t n = width - t.partial_used < size ? width - t.partial_used : size;
        if (t.partial != nullptr) {
            std::memcpy(t.partial + t.partial_used, data, n);
        } else {
            if (!reserve_pending(t, t.partial_used + n)) break;
            std::memcpy(t.pending.get() + t.partial_used, data, n);
        }
        t.partial_used += n;
        data += n;
        size -= n;
        // The line is still short, so the input is used up; the position stays in t for the next
        // chunk.
        if (t.partial_used < width) continue;
        if (t.partial == nullptr) {
            char *line = t.table->append();
            if (line == nullptr) return no_memory(*t.table);
            std::memcpy(line, t.pending.get(), width);
        }
        // pending keeps its memory for the next line; only the position is reset.
        t.partial = nullptr;
        t.partial_used = 0;
    }
    // Bytes left over mean that the loop broke off for lack of memory.
    return size == 0 ? Status{} : no_memory(*t.table);
}

std::size_t TableReceiver::pending_bytes() const {
    std::size_t bytes = 0;
    // Counts the capacity held, not just the bytes filled.
    for (const Target &t : targets_) bytes += t.pending_capacity;
    return bytes;
}

Status TableReceiver::check_complete() const {
    const std::size_t i = tally_.first_incomplete();
    // An index equal to the size means that no table is short.
    if (i == tally_.size()) return {};
    return Status::fail(key::protocol, "table " + targets_[i].table->name() + " ended after " +
                                           std::to_string(tally_.received_bytes(i)) + " of " +
                                           std::to_string(tally_.expected_bytes(i)) + " bytes");
}

}  // namespace nym::net
