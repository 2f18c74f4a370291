/*
 * Computes 128-bit XXH3 digests, fed piece by piece or over a whole table. When memory for the
 * state runs out, state_ stays null, update does nothing and digest gives zeros, so callers must
 * ask ok() first.
 */
#include "table_hash.h"

#include <new>

// The hash is compiled into this file alone (no shared library needed, and
// the same code serves the 32-bit build).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nym::net {

struct TableHasher::State {
    XXH3_state_t *xxh;
};

TableHasher::TableHasher() : state_(nullptr) {
    XXH3_state_t *xxh = XXH3_createState();
    if (xxh == nullptr) return;
    XXH3_128bits_reset(xxh);
    state_ = new (std::nothrow) State{xxh};
    // The destructor reaches the hash state only through state_, so it has to be freed here.
    if (state_ == nullptr) XXH3_freeState(xxh);
}

TableHasher::~TableHasher() {
    if (state_ == nullptr) return;
    XXH3_freeState(state_->xxh);
    delete state_;
}

void TableHasher::update(const void *data, std::size_t size) {
    if (state_ != nullptr && size > 0) XXH3_128bits_update(state_->xxh, data, size);
}

TableDigest TableHasher::digest() const {
    if (state_ == nullptr) return {};
    const XXH128_hash_t h = XXH3_128bits_digest(state_->xxh);
    return {h.low64, h.high64};
}

bool digest_table(const Table &table, TableDigest &digest) {
    TableHasher hasher;
    if (!hasher.ok()) return false;
    const std::size_t width = static_cast<std::size_t>(table.width());
    // Where the runs are cut does not change the digest, only the order of the bytes does.
    table.for_each_run([&](const char *data, std::size_t lines) { hasher.update(data, lines * width); });
    digest = hasher.digest();
    return true;
}

}  // namespace nym::net
