// Table data packed for the wire with a fast codec (lz4 or zstd), for slow
// links. Which codecs a session may use is negotiated (docs/protocol.md);
// this module only packs and unpacks, reusing its buffers and codec state
// from chunk to chunk and from call to call.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol.h"

namespace nym::net {

// The codecs this library was built with (proto::kCodec* bits); 0 when it
// was built without compression.
std::uint8_t built_in_codecs();

// Packs one chunk at a time with a codec.
class Packer {
public:
    Packer();
    ~Packer();
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;

    // Packs the bytes of the pieces (size in all, at most
    // proto::kMaxUnpackedChunk). Gives the packed bytes, valid until the next
    // pack, or an empty view when the codec is not built in, memory is short,
    // or packing saves less than an eighth (then plain bytes cost less to
    // unpack and hardly more to send).
    proto::ByteView pack(std::uint8_t codec, const iovec *pieces, std::size_t count, std::size_t size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads TABLE_DATA frames, plain or packed.
class Unpacker {
public:
    Unpacker();
    ~Unpacker();
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // A plain frame gives its bytes as they are; a packed one (the frame's
    // flag names the codec) is unpacked into this unpacker's buffer, valid
    // until the next read. Packed bytes that do not unpack to exactly the
    // announced size are bad.
    proto::Status read(const proto::FrameResult &frame, proto::TableChunk &chunk);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace nym::net
