/*
 * Compresses and decompresses single table chunks with lz4 or zstd, keeping buffers and codec
 * contexts between calls. Packer gathers the pieces into one block, compresses it and gives an
 * empty view whenever packing fails or does not pay. Unpacker passes plain frames straight on and
 * unpacks the others into its own buffer. Results are views into that reused memory, so each must
 * be used up before the next call on the same object. Each chunk is packed on its own and needs no
 * earlier one.
 */
#include "packing.h"

#include <cstring>
#include <new>

#if NYM_COMPRESSION
#include <lz4.h>
#include <zstd.h>
#endif

namespace nym::net {
namespace {

// zstd's fastest regular level: about as fast as a link of a few hundred
// MB/s, packing text lines a third smaller again than lz4.
#if NYM_COMPRESSION
constexpr int kZstdLevel = 1;
#endif

// A buffer that keeps its largest size; allocated without throwing.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    // Growing throws the old contents away and leaves the new bytes unset. If it fails, the buffer
    // is empty with size 0, so a later call tries again.
    bool reserve(std::size_t need) {
        if (size >= need) return true;
        bytes.reset(new (std::nothrow) std::uint8_t[need]);
        size = bytes ? need : 0;
        return bytes != nullptr;
    }
};

}  // namespace

std::uint8_t built_in_codecs() {
#if NYM_COMPRESSION
    return proto::kAllCodecs;
#else
    return 0;
#endif
}

struct Packer::State {
    Buffer input;  // the pieces made contiguous, when there are several
    Buffer output;
#if NYM_COMPRESSION
    Buffer lz4_state;
    ZSTD_CCtx *zstd = nullptr;
    ~State() {
        // Freeing a null context does nothing, so a State that never used zstd needs no test.
        ZSTD_freeCCtx(zstd);
    }
#endif
};

// A failed allocation leaves state_ null; pack then gives an empty view.
Packer::Packer() : state_(new (std::nothrow) State) {}
Packer::~Packer() = default;

// Needs at least one piece unless size is 0, and size must be the sum of all iov_len: it sizes the
// joined buffer and tells the codec how much to read.
proto::ByteView Packer::pack(std::uint8_t codec, const iovec *pieces, std::size_t count, std::size_t size) {
#if NYM_COMPRESSION
    if (!state_ || size == 0 || size > proto::kMaxUnpackedChunk) return {};
    State &s = *state_;
    // A single piece is compressed where it lies, without a copy.
    const char *input = static_cast<const char *>(pieces[0].iov_base);
    if (count > 1) {
        if (!s.input.reserve(size)) return {};
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(s.input.bytes.get() + at, pieces[i].iov_base, pieces[i].iov_len);
            at += pieces[i].iov_len;
        }
        input = reinterpret_cast<const char *>(s.input.bytes.get());
    }
    // Anything that does not save an eighth goes plain.
    const std::size_t limit = size - size / 8;
    std::size_t packed = 0;
    if (codec == proto::kCodecLz4) {
        // Room for the worst case, so the codec cannot fail for want of output space; the limit is
        // applied afterwards.
        const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
        if (!s.output.reserve(bound) || !s.lz4_state.reserve(static_cast<std::size_t>(LZ4_sizeofState())))
            return {};
        const int n = LZ4_compress_fast_extState(s.lz4_state.bytes.get(), input,
                                                 reinterpret_cast<char *>(s.output.bytes.get()),
                                                 static_cast<int>(size), static_cast<int>(bound), 1);
        if (n <= 0) return {};
        packed = static_cast<std::size_t>(n);
    } else if (codec == proto::kCodecZstd) {
        // Created at the first zstd chunk and then kept; the parameters stay set for every later
        // ZSTD_compress2.
        if (s.zstd == nullptr) {
            s.zstd = ZSTD_createCCtx();
            if (s.zstd == nullptr) return {};
            ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_compressionLevel, kZstdLevel);
            // The receiver knows the size from the frame; the frame header
            // need not repeat it, nor a checksum (TCP and the table's
            // exact length already guard the bytes).
            ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_checksumFlag, 0);
        }
        const std::size_t bound = ZSTD_compressBound(size);
        if (!s.output.reserve(bound)) return {};
        const std::size_t n = ZSTD_compress2(s.zstd, s.output.bytes.get(), bound, input, size);
        if (ZSTD_isError(n)) return {};
        packed = n;
    } else {
        return {};
    }
    if (packed == 0 || packed > limit) return {};
    return {s.output.bytes.get(), packed};
#else
    (void)codec;
    (void)pieces;
    (void)count;
    (void)size;
    return {};
#endif
}

struct Unpacker::State {
    Buffer output;
#if NYM_COMPRESSION
    ZSTD_DCtx *zstd = nullptr;
    ~State() {
        ZSTD_freeDCtx(zstd);
    }
#endif
};

Unpacker::Unpacker() = default;
Unpacker::~Unpacker() = default;

proto::Status Unpacker::read(const proto::FrameResult &frame, proto::TableChunk &chunk) {
    const std::uint8_t codec = frame.header.flags;
    // Here the chunk views the frame's payload, not this unpacker's buffer.
    if (codec == 0) return proto::read_table_data(frame.payload, chunk);
    proto::PackedChunk packed;
    if (proto::Status s = proto::read_packed_data(frame.payload, packed); !s) return s;
#if NYM_COMPRESSION
    // Made at the first packed frame, so plain traffic allocates nothing.
    if (!state_) state_.reset(new (std::nothrow) State);
    // read_packed_data has already bounded unpacked_size, so the peer cannot ask for an unlimited
    // buffer.
    if (!state_ || !state_->output.reserve(packed.unpacked_size))
        return proto::Status::fail("no memory to unpack table data");
    State &s = *state_;
    std::size_t got = 0;
    if (codec == proto::kCodecLz4) {
        // Writes at most unpacked_size bytes and gives a negative number for malformed input or
        // output that would not fit.
        const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(packed.packed.data()),
                                          reinterpret_cast<char *>(s.output.bytes.get()),
                                          static_cast<int>(packed.packed.size()),
                                          static_cast<int>(packed.unpacked_size));
        if (n < 0) return proto::Status::fail("bad packed table data");
        got = static_cast<std::size_t>(n);
    } else if (codec == proto::kCodecZstd) {
        if (s.zstd == nullptr && (s.zstd = ZSTD_createDCtx()) == nullptr)
            return proto::Status::fail("no memory to unpack table data");
        got = ZSTD_decompressDCtx(s.zstd, s.output.bytes.get(), packed.unpacked_size, packed.packed.data(),
                                  packed.packed.size());
        if (ZSTD_isError(got)) return proto::Status::fail("bad packed table data");
    } else {
        return proto::Status::fail("unknown codec");
    }
    // Catches data that unpacks cleanly but to fewer bytes than announced.
    if (got != packed.unpacked_size) return proto::Status::fail("packed table data of the wrong size");
    chunk.index = packed.index;
    chunk.bytes = proto::ByteView(s.output.bytes.get(), got);
    return {};
#else
    return proto::Status::fail("packed table data, but this library was built without compression");
#endif
}

}  // namespace nym::net
