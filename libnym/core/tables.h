// Internal tables: lines of one fixed width, numbered from 1.
//
// Lines live in chunks that never move, so the address of a line stays valid
// until the table is freed; appending never copies earlier lines. Chunks
// start small and double up to kMaxChunkBytes, so a one-line table costs a
// few bytes and a table of 10^8 lines costs its bytes plus a short index.
// The first chunk holds no more than the first append asks for (up to
// kFirstChunkBytes): a table that never gets a line costs no line storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nym.h"

namespace nym {

class Table {
public:
    static constexpr std::size_t kFirstChunkBytes = 4096;
    static constexpr std::size_t kMaxChunkBytes = std::size_t{4} << 20;
    // Lines are numbered with int32_t at the C boundary.
    static constexpr std::size_t kMaxLines = INT32_MAX;

    Table(std::string name, std::int32_t width) : name_(std::move(name)), width_(width) {}
    ~Table();
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    const std::string &name() const { return name_; }
    std::int32_t width() const { return width_; }
    std::size_t size() const { return count_; }
    std::size_t bytes() const { return count_ * static_cast<std::size_t>(width_); }

    // Adds one line at the end; its bytes are uninitialised. Null when memory
    // runs out or the table is full.
    char *append();
    // Adds between 1 and wanted lines at the end, contiguous in memory, and
    // stores their number in got. Null (got 0) when memory runs out.
    char *append_run(std::size_t wanted, std::size_t &got);
    // Line n (from 1), or null for 0 and past the last line.
    char *line(std::size_t n);
    // Lines that the next appends can take without allocating.
    std::size_t spare_lines() const { return capacity_ - count_; }
    // Bytes of line storage held, used or not.
    std::size_t storage_bytes() const { return capacity_ * static_cast<std::size_t>(width_); }
    // Drops every line; the storage is kept for reuse.
    void clear();
    // A table the library made and frees itself (the tables NymGetData
    // delivers): ItDestroy refuses it.
    bool library_owned() const { return library_owned_; }
    void set_library_owned() { library_owned_ = true; }

    // Calls fn(data, lines) for each contiguous run of lines, in order.
    template <class Fn>
    void for_each_run(Fn &&fn) const {
        std::size_t left = count_;
        for (const Chunk &c : chunks_) {
            if (left == 0) break;
            const std::size_t n = c.lines < left ? c.lines : left;
            fn(static_cast<const char *>(c.data), n);
            left -= n;
        }
    }

private:
    struct Chunk {
        char *data;
        std::size_t first;  // number of lines in the chunks before this one
        std::size_t lines;  // capacity in lines
    };
    // Adds a chunk for at least one of wanted lines.
    bool grow(std::size_t wanted);

    std::string name_;
    std::int32_t width_;
    std::vector<Chunk> chunks_;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;  // lines in all chunks
    std::size_t cursor_ = 0;    // chunk of the last lookup, for walks
    std::size_t filling_ = 0;   // chunk that receives the next appended line
    bool library_owned_ = false;
};

// The process's tables, addressed by handle (never 0).
TableHandle table_create(std::string_view name, std::int32_t width);
Table *table_find(TableHandle handle);
// Frees a table; its handle may be issued again later. False for an unknown
// handle.
bool table_free(TableHandle handle);
std::size_t table_count();

}  // namespace nym
