// Packing and unpacking table data: every byte comes back, data that does
// not pack goes plain, and packed bytes from the network are checked.
#include "packing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"

namespace {

using nym::net::built_in_codecs;
using nym::net::Packer;
using nym::net::parse_codec;
using nym::net::Unpacker;
using namespace nym::proto;

// Record-like text lines of 80 bytes.
std::string text_lines(int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
        // The formatted part is 56 characters for the counts used here, so the 128-byte buffer
        // leaves ample room and nothing is cut off.
        char line[128];
        // Multiplying by a large number and taking the remainder makes accounts and amounts jump
        // from line to line, yet the same on every run. The products are plain int, so i must not
        // exceed 20505, where i * 104729 is 2147468145, just under the 32-bit limit.
        std::snprintf(line, sizeof line, "%08d,2026-11-%02d,ACCOUNT %06d,%10.2f,EUR,POSTED", i, i % 30 + 1,
                      (i * 7919) % 1000000, (i * 104729 % 10000000) / 100.0);
        std::string record(line);
        // Pads 56 characters with 24 blanks, so every record has the same width and record i
        // starts at byte 80 * i.
        record.resize(80, ' ');
        all += record;
    }
    return all;
}

std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    // A xorshift generator with a fixed start value gives the same bytes on each run. The start
    // must not be zero, since shifts and XORs of zero stay zero and the result would pack very
    // well.
    std::uint64_t x = 0x2545f4914f6cdd1du;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return bytes;
}

// A received TABLE_DATA frame as the stream would give it.
struct Frame {
    // Kept beside the result decoded from it, so a payload that refers to this buffer stays valid
    // as long as the Frame does.
    Bytes bytes;
    FrameResult result;
    Frame(std::uint8_t codec, std::uint32_t index, std::uint32_t unpacked_size, ByteView packed) {
        // The unpacked size is the caller's claim and is not compared with the packed bytes here,
        // which lets a test announce a wrong one.
        const auto head =
            encode_packed_data_head(codec, index, unpacked_size, static_cast<std::uint32_t>(packed.size()));
        bytes.assign(head.begin(), head.end());
        bytes.insert(bytes.end(), packed.begin(), packed.end());
        // Every codec is allowed here, so a codec flag is not refused in the header and the frame
        // gets as far as the Unpacker.
        result = FrameDecoder(kMaxFramePayload, kAllCodecs).decode(bytes.data(), bytes.size());
    }
};

TEST(Codecs, NamesInTheConfiguration) {
    struct Case {
        const char *text;
        bool good;
        std::uint8_t codec;
    };
    const Case cases[] = {{"off", true, 0},         {"lz4", true, kCodecLz4}, {"ZSTD", true, kCodecZstd},
                          {"Lz4", true, kCodecLz4}, {"", false, 0},           {"gzip", false, 0},
                          {"zstd ", false, 0},      {"lz", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value that "off" must overwrite: a parser that accepted the word but left
        // the output alone would fail the comparison with 0.
        std::uint8_t codec = 0xff;
        EXPECT_EQ(parse_codec(c.text, codec), c.good);
        if (c.good) {
            EXPECT_EQ(codec, c.codec);
        }
    }
}

// Pieces cut anywhere (as lines lie across table storage) pack as one run
// and unpack to exactly the same bytes.
TEST(Packing, EveryCodecRoundTripsPiecesByteForByte) {
    if (built_in_codecs() == 0) GTEST_SKIP() << "built without compression";
    // 3276 lines of 80 bytes are 262080 bytes, the most whole lines that fit in 256 KiB (262144).
    const std::string lines = text_lines(3276);
    for (std::uint8_t codec : {kCodecLz4, kCodecZstd}) {
        SCOPED_TRACE(nym::proto::codec_name(codec));
        for (std::size_t cuts : {1u, 2u, 7u}) {
            std::vector<iovec> pieces;
            const std::size_t step = lines.size() / cuts + 1;
            for (std::size_t at = 0; at < lines.size(); at += step) {
                const std::size_t n = std::min(step, lines.size() - at);
                // iovec has no const base pointer, hence the cast; the pieces still point into
                // lines and copy nothing.
                pieces.push_back({const_cast<char *>(lines.data() + at), n});
            }
            Packer packer;
            const ByteView packed = packer.pack(codec, pieces.data(), pieces.size(), lines.size());
            // An empty view is how pack says that the data should go plain, so it would mean here
            // that nothing was packed.
            ASSERT_FALSE(packed.empty());
            EXPECT_LT(packed.size(), lines.size() / 2);
            Frame frame(codec, 5, static_cast<std::uint32_t>(lines.size()), packed);
            Unpacker unpacker;
            TableChunk chunk;
            ASSERT_TRUE(unpacker.read(frame.result, chunk));
            EXPECT_EQ(chunk.index, 5u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(chunk.bytes.data()), chunk.bytes.size()),
                      lines);
        }
    }
}

TEST(Packing, DataThatDoesNotPackIsLeftPlain) {
    const std::string bytes = noise(256 << 10);
    iovec piece{const_cast<char *>(bytes.data()), bytes.size()};
    Packer packer;
    // Codec 0 stands for no packing and gives the same empty view as data that will not shrink. It
    // is spelled as std::uint8_t so that the list has a single element type.
    for (std::uint8_t codec : {kCodecLz4, kCodecZstd, std::uint8_t{0}}) {
        SCOPED_TRACE(nym::proto::codec_name(codec));
        EXPECT_TRUE(packer.pack(codec, &piece, 1, bytes.size()).empty());
    }
}

// Packed bytes from the network that are damaged, or that unpack to more or
// fewer bytes than the frame announces, are refused; nothing is written
// past the announced size.
TEST(Unpacking, DamagedOrMisannouncedDataIsRefused) {
    if (built_in_codecs() == 0) GTEST_SKIP() << "built without compression";
    const std::string lines = text_lines(1000);
    iovec piece{const_cast<char *>(lines.data()), lines.size()};
    const auto size = static_cast<std::uint32_t>(lines.size());
    for (std::uint8_t codec : {kCodecLz4, kCodecZstd}) {
        SCOPED_TRACE(nym::proto::codec_name(codec));
        Packer packer;
        const ByteView view = packer.pack(codec, &piece, 1, lines.size());
        ASSERT_FALSE(view.empty());
        // Copied out of the view so that the damaged and shortened variants can be made from bytes
        // the test owns.
        const Bytes packed(view.begin(), view.end());
        Bytes damaged = packed;
        // Changes every third byte, beginning with the first. XOR with a nonzero value guarantees
        // that each touched byte really differs.
        for (std::size_t i = 0; i < damaged.size(); i += 3)
            damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ 0x5a);
        const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
        struct Case {
            const char *what;
            std::uint32_t announced;
            const Bytes &bytes;
        };
        // The first two cases keep the packed bytes intact and only misstate the size: 79999 or
        // 80080 for data of 80000 bytes. The last two announce the true size over bad bytes.
        const Case cases[] = {
            {"announced smaller than it unpacks", size - 1, packed},
            {"announced larger than it unpacks", size + 80, packed},
            {"damaged bytes", size, damaged},
            {"cut short", size, cut},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Frame frame(codec, 0, c.announced, c.bytes);
            Unpacker unpacker;
            TableChunk chunk;
            const Status s = unpacker.read(frame.result, chunk);
            EXPECT_FALSE(s);
            // The reason must name packed table data, so a refusal for something else, such as a
            // short payload, does not count.
            EXPECT_NE(std::string(s.reason()).find("packed table data"), std::string::npos) << s.reason();
        }
    }
}

TEST(Unpacking, PlainFramesPassThrough) {
    Bytes frame;
    const Bytes bytes = {'a', 'b', 'c'};
    // Written without a codec flag, so the Unpacker has to hand over the three bytes as they are,
    // together with the index.
    ASSERT_TRUE(write_table_data(frame, 2, bytes));
    const FrameResult f = FrameDecoder().decode(frame.data(), frame.size());
    Unpacker unpacker;
    TableChunk chunk;
    ASSERT_TRUE(unpacker.read(f, chunk));
    EXPECT_EQ(chunk.index, 2u);
    EXPECT_EQ(Bytes(chunk.bytes.begin(), chunk.bytes.end()), bytes);
}

}  // namespace
