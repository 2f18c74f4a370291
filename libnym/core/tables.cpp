#include "tables.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define NYM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NYM_ASAN 1
#endif
#endif
#ifndef NYM_ASAN
#define NYM_ASAN 0
#endif
#if NYM_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "errors.h"
#include "handles.h"

namespace nym {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Large chunks are mapped on their own, aligned to huge pages and marked for
// them: the first touch of fresh memory dominates filling a large table, and
// huge pages take a fraction of the page faults. Small chunks come from
// malloc as usual.
bool is_mapped(std::size_t bytes) {
    return bytes >= kHugePageBytes;
}
std::size_t mapped_size(std::size_t bytes) {
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

char *map_chunk(std::size_t size) {
    // One huge page more than needed, so that an aligned start fits; the
    // ends are given back at once.
    void *p =
        ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = start + size + kHugePageBytes;
    if (end > aligned + size) ::munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    char *data = reinterpret_cast<char *>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(data, size, MADV_HUGEPAGE);
#endif
    return data;
}

// Under AddressSanitizer the bytes of a mapped chunk past its last line and
// every kept chunk are poisoned, so a line used after its table was freed,
// or written past the end of its chunk, is reported as it is with malloc.
// Memory is unpoisoned before it is unmapped, since a later mapping may
// take the same addresses.
void poison([[maybe_unused]] char *data, [[maybe_unused]] std::size_t size) {
#if NYM_ASAN
    ASAN_POISON_MEMORY_REGION(data, size);
#endif
}
void unpoison([[maybe_unused]] char *data, [[maybe_unused]] std::size_t size) {
#if NYM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(data, size);
#endif
}

void unmap_chunk(char *data, std::size_t size) {
    unpoison(data, size);
    ::munmap(data, size);
}

// Large chunks freed by one table are kept for the next ones: a server that
// takes one big table after another then fills memory it already has
// instead of having the kernel hand out (and zero) fresh pages for every
// call, which otherwise costs about half of its CPU. Kept chunks are marked
// free for the kernel (MADV_FREE): it takes them back when memory runs
// short, and one it took reads as zeros on the next touch, which is all a
// fresh line promises. A chunk not reused within kKeepTime is unmapped at
// the next table's growth or freeing, and the cache never holds more than
// kMaxBytes.
class ChunkCache {
public:
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;
    static constexpr auto kKeepTime = std::chrono::seconds(10);

    // A kept chunk of exactly size bytes, or null.
    char *take(std::size_t size) {
        const auto now = Clock::now();
        const std::lock_guard lock(mutex_);
        drop_stale(now);
        // Newest first: the chunks freed last are the likeliest to be in
        // memory still.
        for (std::size_t i = kept_.size(); i-- > 0;) {
            if (kept_[i].size != size) continue;
            char *data = kept_[i].data;
            bytes_ -= size;
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
            unpoison(data, size);
            return data;
        }
        return nullptr;
    }

    // Keeps a mapped chunk of size bytes, or unmaps it when it does not fit.
    void give(char *data, std::size_t size) {
        const auto now = Clock::now();
        {
            const std::lock_guard lock(mutex_);
            drop_stale(now);
            if (size <= kMaxBytes) {
                while (bytes_ + size > kMaxBytes) drop_oldest();
                try {
                    kept_.push_back(Kept{data, size, now});
                    bytes_ += size;
#ifdef MADV_FREE
                    ::madvise(data, size, MADV_FREE);
#endif
                    poison(data, size);
                    return;
                } catch (const std::bad_alloc &) {
                    // No room to remember it: give it back below.
                }
            }
        }
        unmap_chunk(data, size);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        char *data;
        std::size_t size;
        Clock::time_point since;
    };

    void drop_stale(Clock::time_point now) {
        while (!kept_.empty() && now - kept_.front().since > kKeepTime) drop_oldest();
    }
    void drop_oldest() {
        const Kept k = kept_.front();
        kept_.erase(kept_.begin());
        bytes_ -= k.size;
        unmap_chunk(k.data, k.size);
    }

    std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest first
    std::size_t bytes_ = 0;
};

ChunkCache &chunk_cache() {
    // Never destroyed: tables may be freed while the process exits.
    static ChunkCache *cache = new ChunkCache;
    return *cache;
}

char *allocate_chunk(std::size_t bytes) {
    if (!is_mapped(bytes)) return static_cast<char *>(std::malloc(bytes));
    const std::size_t size = mapped_size(bytes);
    char *data = chunk_cache().take(size);
    if (data == nullptr) data = map_chunk(size);
    if (data != nullptr) poison(data + bytes, size - bytes);
    return data;
}

void free_chunk(char *data, std::size_t bytes) {
    if (!is_mapped(bytes)) {
        std::free(data);
        return;
    }
    chunk_cache().give(data, mapped_size(bytes));
}

}  // namespace

Table::~Table() {
    for (Chunk &c : chunks_) free_chunk(c.data, c.lines * static_cast<std::size_t>(width_));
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
        free_chunk(data, lines * w);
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

// The process's tables, shared by its threads. A handle is a slot number
// plus 1; slots sit in blocks that never move once made, so a lookup reads
// two atomic pointers and takes no lock. Creating and freeing take the
// lock. A table is owned by one thread at a time, so nobody looks a table
// up while its owner frees it.
constexpr std::size_t kBlockBits = 13;
constexpr std::size_t kBlockSlots = std::size_t{1} << kBlockBits;
constexpr std::size_t kBlocks = std::size_t{1} << 13;
constexpr std::size_t kMaxTables = kBlocks * kBlockSlots;
static_assert(kMaxTables <= static_cast<std::size_t>(kLastTableHandle), "table handles stay in their range");

struct Block {
    std::atomic<Table *> slots[kBlockSlots] = {};
};

std::atomic<Block *> g_blocks[kBlocks] = {};
std::mutex g_tables_mutex;
std::size_t g_used_slots = 0;  // slots ever handed out (under the lock)
std::vector<std::size_t> g_free_slots;
std::atomic<std::size_t> g_live_tables{0};

std::atomic<Table *> *slot_at(std::size_t slot) {
    Block *block = g_blocks[slot >> kBlockBits].load(std::memory_order_acquire);
    return block != nullptr ? &block->slots[slot & (kBlockSlots - 1)] : nullptr;
}

// A free slot, made when none is left; kMaxTables when the registry is full.
// Called with the lock held.
std::size_t take_slot() {
    if (!g_free_slots.empty()) {
        const std::size_t slot = g_free_slots.back();
        g_free_slots.pop_back();
        return slot;
    }
    if (g_used_slots >= kMaxTables) return kMaxTables;
    const std::size_t slot = g_used_slots;
    std::atomic<Block *> &block = g_blocks[slot >> kBlockBits];
    if (block.load(std::memory_order_relaxed) == nullptr) block.store(new Block, std::memory_order_release);
    ++g_used_slots;
    return slot;
}

}  // namespace

TableHandle table_create(std::string_view name, std::int32_t width) {
    if (width <= 0) {
        set_last_error(key::argument, "ItCreate", "line width must be greater than 0");
        return 0;
    }
    try {
        auto table = std::make_unique<Table>(std::string(name), width);
        const std::lock_guard lock(g_tables_mutex);
        // Room for the slot when it is freed, so that freeing never fails.
        if (g_free_slots.capacity() < g_used_slots + 1)
            g_free_slots.reserve(std::max(2 * g_free_slots.capacity(), g_used_slots + 1));
        const std::size_t slot = take_slot();
        if (slot == kMaxTables) {
            set_last_error(key::memory, "ItCreate", "too many internal tables");
            return 0;
        }
        slot_at(slot)->store(table.release(), std::memory_order_release);
        g_live_tables.fetch_add(1, std::memory_order_relaxed);
        return static_cast<TableHandle>(slot + 1);
    } catch (const std::bad_alloc &) {
        set_last_error(key::memory, "ItCreate", "no memory for an internal table");
        return 0;
    }
}

Table *table_find(TableHandle handle) {
    if (handle <= 0 || static_cast<std::size_t>(handle) > kMaxTables) return nullptr;
    std::atomic<Table *> *slot = slot_at(static_cast<std::size_t>(handle) - 1);
    return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
}

bool table_free(TableHandle handle) {
    if (handle <= 0 || static_cast<std::size_t>(handle) > kMaxTables) return false;
    const std::size_t index = static_cast<std::size_t>(handle) - 1;
    Table *table = nullptr;
    {
        const std::lock_guard lock(g_tables_mutex);
        std::atomic<Table *> *slot = slot_at(index);
        if (slot == nullptr) return false;
        table = slot->exchange(nullptr, std::memory_order_acq_rel);
        if (table == nullptr) return false;
        g_free_slots.push_back(index);  // reserved when the slot was taken
    }
    g_live_tables.fetch_sub(1, std::memory_order_relaxed);
    delete table;
    return true;
}

std::size_t table_count() {
    return g_live_tables.load(std::memory_order_relaxed);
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
    const nym::Table *t = nym::table_find(table);
    if (t == nullptr) {
        nym::set_last_error(nym::key::handle, "ItDestroy", "no internal table with this handle");
        return 1;
    }
    if (t->library_owned()) {
        nym::set_last_error(nym::key::argument, "ItDestroy",
                            "table " + t->name() + " belongs to the call being served; the library frees it");
        return 1;
    }
    nym::table_free(table);
    return 0;
}

}  // extern "C"
