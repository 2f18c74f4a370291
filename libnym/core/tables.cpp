#include "tables.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "errors.h"

namespace nym {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Large chunks are aligned to huge pages and marked for them: the first
// touch of fresh memory dominates filling a large table, and huge pages take
// a fraction of the page faults. Small chunks come from malloc as usual.
char *allocate_chunk(std::size_t bytes) {
    if (bytes < kHugePageBytes) return static_cast<char *>(std::malloc(bytes));
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void *data = std::aligned_alloc(kHugePageBytes, rounded);
#ifdef MADV_HUGEPAGE
    if (data != nullptr) ::madvise(data, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<char *>(data);
}

}  // namespace

Table::~Table() {
    for (Chunk &c : chunks_) std::free(c.data);
}

bool Table::grow(std::size_t wanted) {
    const std::size_t w = static_cast<std::size_t>(width_);
    std::size_t bytes;
    if (chunks_.empty()) {
        bytes = wanted < kFirstChunkBytes / w ? wanted * w : kFirstChunkBytes;
    } else {
        const Chunk &last = chunks_.back();
        bytes = std::min(kMaxChunkBytes, std::max(chunks_.size() * 2 * kFirstChunkBytes, last.lines * w * 2));
    }
    std::size_t lines = bytes / w;
    if (lines == 0) lines = 1;
    if (lines > kMaxLines - capacity_) lines = kMaxLines - capacity_;
    if (lines == 0) return false;
    char *data = allocate_chunk(lines * w);
    if (data == nullptr) return false;
    try {
        chunks_.push_back(Chunk{data, capacity_, lines});
    } catch (const std::bad_alloc &) {
        std::free(data);
        return false;
    }
    capacity_ += lines;
    return true;
}

char *Table::append() {
    std::size_t got = 0;
    return append_run(1, got);
}

char *Table::append_run(std::size_t wanted, std::size_t &got) {
    got = 0;
    if (wanted == 0) return nullptr;
    if (count_ == capacity_ && !grow(wanted)) return nullptr;
    // Chunks fill in order, so the next line is in the chunk being filled or,
    // once that is full, in the one after it.
    while (count_ >= chunks_[filling_].first + chunks_[filling_].lines) ++filling_;
    const Chunk &c = chunks_[filling_];
    const std::size_t offset = count_ - c.first;
    const std::size_t room = c.lines - offset;
    got = wanted < room ? wanted : room;
    count_ += got;
    return c.data + offset * static_cast<std::size_t>(width_);
}

char *Table::line(std::size_t n) {
    if (n == 0 || n > count_) return nullptr;
    const std::size_t index = n - 1;
    if (cursor_ >= chunks_.size()) cursor_ = 0;
    const Chunk *c = &chunks_[cursor_];
    if (index < c->first || index >= c->first + c->lines) {
        auto it = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                                   [](std::size_t i, const Chunk &k) { return i < k.first + k.lines; });
        cursor_ = static_cast<std::size_t>(it - chunks_.begin());
        c = &*it;
    }
    return c->data + (index - c->first) * static_cast<std::size_t>(width_);
}

void Table::clear() {
    count_ = 0;
    cursor_ = 0;
    filling_ = 0;
}

namespace {
std::vector<std::unique_ptr<Table>> g_tables;
std::vector<std::size_t> g_free_slots;
}  // namespace

TableHandle table_create(std::string_view name, std::int32_t width) {
    if (width <= 0) {
        set_last_error(key::argument, "ItCreate", "line width must be greater than 0");
        return 0;
    }
    try {
        auto table = std::make_unique<Table>(std::string(name), width);
        std::size_t slot;
        if (!g_free_slots.empty()) {
            slot = g_free_slots.back();
            g_free_slots.pop_back();
            g_tables[slot] = std::move(table);
        } else {
            if (g_tables.size() >= static_cast<std::size_t>(INT32_MAX)) {
                set_last_error(key::memory, "ItCreate", "too many internal tables");
                return 0;
            }
            g_tables.push_back(std::move(table));
            slot = g_tables.size() - 1;
        }
        return static_cast<TableHandle>(slot + 1);
    } catch (const std::bad_alloc &) {
        set_last_error(key::memory, "ItCreate", "no memory for an internal table");
        return 0;
    }
}

Table *table_find(TableHandle handle) {
    if (handle <= 0 || static_cast<std::size_t>(handle) > g_tables.size()) return nullptr;
    return g_tables[static_cast<std::size_t>(handle) - 1].get();
}

bool table_free(TableHandle handle) {
    Table *t = table_find(handle);
    if (t == nullptr) return false;
    const std::size_t slot = static_cast<std::size_t>(handle) - 1;
    g_tables[slot].reset();
    try {
        g_free_slots.push_back(slot);
    } catch (const std::bad_alloc &) {
        // The slot stays unused; nothing is lost but its reuse.
    }
    return true;
}

std::size_t table_count() {
    return g_tables.size() - g_free_slots.size();
}

}  // namespace nym

extern "C" {

TableHandle ItCreate(const char *name, int32_t width, int32_t, int32_t) {
    return nym::table_create(name != nullptr ? std::string_view(name) : std::string_view(), width);
}

void *ItAppLine(TableHandle table) {
    nym::Table *t = nym::table_find(table);
    if (t == nullptr) {
        // Not out of memory: say so, since callers report a null line.
        nym::set_last_error(nym::key::handle, "ItAppLine", "no internal table with this handle");
        return nullptr;
    }
    char *p = t->append();
    if (p == nullptr) nym::set_last_error(nym::key::memory, "ItAppLine", "no memory for a table line");
    return p;
}

void *ItGetLine(TableHandle table, int32_t line) {
    nym::Table *t = nym::table_find(table);
    if (t == nullptr || line <= 0) return nullptr;
    return t->line(static_cast<std::size_t>(line));
}

int32_t ItLeng(TableHandle table) {
    nym::Table *t = nym::table_find(table);
    return t != nullptr ? t->width() : 0;
}

int32_t ItCount(TableHandle table) {
    nym::Table *t = nym::table_find(table);
    if (t == nullptr) {
        nym::set_last_error(nym::key::handle, "ItCount", "no internal table with this handle");
        return -1;
    }
    // A table never holds more than INT32_MAX lines (Table::kMaxLines).
    return static_cast<int32_t>(t->size());
}

int32_t ItDestroy(TableHandle table) {
    if (!nym::table_free(table)) {
        nym::set_last_error(nym::key::handle, "ItDestroy", "no internal table with this handle");
        return 1;
    }
    return 0;
}

}  // extern "C"
