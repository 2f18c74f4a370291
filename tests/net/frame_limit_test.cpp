// The frame limit in OPENED and SESSION, and the chunk size a sender takes
// from it: every form of the frames is read, every limit outside the
// protocol's range is refused, and a chunk with its frame's own fields
// never goes past the limit.
#include <gtest/gtest.h>

#include "protocol.h"

namespace {

using namespace nym::proto;

TEST(FrameLimit, PairingFramesInEveryForm) {
    for (FrameType type : {FrameType::opened, FrameType::session}) {
        Bytes b;
        ASSERT_TRUE(write_pairing(b, type, kCodecLz4, 65536));
        const FrameResult f = FrameDecoder().decode(b.data(), b.size());
        ASSERT_EQ(f.state, DecodeState::complete);
        EXPECT_EQ(f.header.type, type);
        EXPECT_EQ(f.payload.size(), 6u);
        Pairing p;
        ASSERT_TRUE(read_pairing(f.payload, p));
        EXPECT_EQ(p.codecs, kCodecLz4);
        EXPECT_EQ(p.max_payload, 65536u);
    }
    struct Case {
        const char *name;
        Bytes payload;
        const char *reason;  // empty: read
        std::uint8_t codecs;
        std::uint32_t max_payload;
    };
    const Case cases[] = {
        {"empty (older gateway, no codecs)", {}, "", 0, 0},
        {"codecs only (older gateway)", {kCodecZstd, 0}, "", kCodecZstd, 0},
        {"unknown codec bits dropped", {0xff, 0, 0x00, 0x10, 0, 0}, "", kAllCodecs, 4096},
        {"largest limit", {0, 0, 0x00, 0x00, 0x10, 0x00}, "", 0, kMaxFramePayload},
        {"limit below the least", {0, 0, 0xff, 0x0f, 0, 0}, "bad frame limit", 0, 0},
        {"limit above the protocol's", {0, 0, 0x01, 0x00, 0x10, 0x00}, "bad frame limit", 0, 0},
        {"zero limit", {0, 0, 0, 0, 0, 0}, "bad frame limit", 0, 0},
        {"cut limit", {0, 0, 0, 0x10}, "short payload", 0, 0},
        {"one byte", {1}, "short payload", 0, 0},
        {"bytes after the limit", {0, 0, 0, 0x10, 0, 0, 0}, "trailing bytes in payload", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pairing p{9, 9};
        const Status s = read_pairing(c.payload, p);
        EXPECT_STREQ(s.reason(), c.reason);
        if (!s) continue;
        EXPECT_EQ(p.codecs, c.codecs);
        EXPECT_EQ(p.max_payload, c.max_payload);
    }
    // The writer refuses what the reader would.
    Bytes b;
    EXPECT_STREQ(write_pairing(b, FrameType::opened, 0, kMinFramePayload - 1).reason(), "bad frame limit");
    EXPECT_STREQ(write_pairing(b, FrameType::opened, 0, kMaxFramePayload + 1).reason(), "bad frame limit");
    EXPECT_TRUE(b.empty());
}

TEST(FrameLimit, ChunksFitTheLimit) {
    EXPECT_EQ(table_chunk_bytes(kMaxFramePayload), kTableChunkBytes);
    EXPECT_EQ(table_chunk_bytes(65536), 65536u - 8);
    EXPECT_EQ(table_chunk_bytes(kMinFramePayload), kMinFramePayload - 8);
    for (std::uint32_t limit :
         {kMinFramePayload, 4097u, 65536u, 262151u, 262152u, 262153u, kMaxFramePayload}) {
        SCOPED_TRACE(limit);
        const std::size_t chunk = table_chunk_bytes(limit);
        EXPECT_LE(chunk, kTableChunkBytes);
        // A plain frame: index and the chunk; a packed one: index, unpacked
        // size and packed bytes, never more than the chunk.
        EXPECT_LE(chunk + (kTableDataHeadSize - kHeaderSize), limit);
        EXPECT_LE(chunk + (kPackedDataHeadSize - kHeaderSize), limit);
        const auto head = encode_table_data_head(0, static_cast<std::uint32_t>(chunk));
        const HeaderResult h = FrameDecoder(limit).decode_header(head.data(), head.size());
        EXPECT_EQ(h.state, DecodeState::complete) << h.reason;
    }
}

}  // namespace
