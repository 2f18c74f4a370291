// Received table storage grows with the bytes that arrive, never with the
// widths and line counts a peer announces; and a message whose write fails
// ends at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "table_io.h"

namespace nym::net {
namespace {

proto::TableChunk chunk(std::uint32_t index, const std::string &bytes, std::size_t at, std::size_t size) {
    return {index, proto::ByteView(reinterpret_cast<const std::uint8_t *>(bytes.data()) + at, size)};
}

std::string all_lines(const Table &t) {
    std::string s;
    t.for_each_run([&](const char *data, std::size_t lines) { s.append(data, lines * t.width()); });
    return s;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
    return bytes;
}

TEST(TableGrowth, EmptyTablesHoldNoLineStorage) {
    Table wide("W", 4 << 20);
    EXPECT_EQ(wide.storage_bytes(), 0u);
    // The first append takes what it asks for, up to the first chunk's size.
    Table narrow("N", 80);
    ASSERT_NE(narrow.append(), nullptr);
    EXPECT_EQ(narrow.storage_bytes(), 80u);
    std::size_t got = 0;
    Table run("R", 80);
    ASSERT_NE(run.append_run(1000, got), nullptr);
    EXPECT_EQ(run.storage_bytes(), Table::kFirstChunkBytes / 80 * 80);
}

// 256 tables announced with one 4 MiB line each, one byte of each arrived:
// no line storage at the announced width, a few hundred bytes each.
TEST(TableGrowth, OneByteOfAnnouncedWideLinesCostsNoLineStorage) {
    std::vector<std::unique_ptr<Table>> tables;
    TableReceiver r;
    for (int i = 0; i < 256; ++i) {
        tables.push_back(std::make_unique<Table>("T" + std::to_string(i), 4 << 20));
        r.add_target(tables.back().get(), 1);
    }
    const std::string one = "x";
    for (std::uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(r.accept(chunk(i, one, 0, 1)));
    std::size_t storage = 0;
    for (const auto &t : tables) storage += t->storage_bytes();
    EXPECT_EQ(storage, 0u);
    EXPECT_LE(r.pending_bytes(), 256 * TableReceiver::kFirstPendingBytes);
    EXPECT_EQ(r.check_complete().message(), "table T0 ended after 1 of 4194304 bytes");
}

// Lines wider than a chunk, cut across chunks the way a sender cuts them
// and in odd pieces: the lines come out whole and in order, and the memory
// held never runs ahead of the bytes received by more than a factor of two.
TEST(TableGrowth, WideLinesGrowWithTheirBytes) {
    struct Case {
        std::size_t width;
        std::size_t lines;
        std::size_t piece;
    };
    const Case cases[] = {
        {(std::size_t{1} << 20) + 3, 5, proto::kTableChunkBytes},
        {(std::size_t{5} << 20) + 1, 2, proto::kTableChunkBytes},
        {5000, 9, 777},
        {80, 100, 33},
    };
    for (const Case &c : cases) {
        const std::string bytes = pattern(c.width * c.lines);
        Table t("T", static_cast<std::int32_t>(c.width));
        TableReceiver r;
        r.add_target(&t, c.lines);
        for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
            const std::size_t n = std::min(c.piece, bytes.size() - at);
            ASSERT_TRUE(r.accept(chunk(0, bytes, at, n)));
            const std::size_t held = t.storage_bytes() + r.pending_bytes();
            EXPECT_LE(held, 2 * (at + n) + 2 * Table::kFirstChunkBytes)
                << "width " << c.width << " after " << at + n << " bytes";
        }
        EXPECT_TRUE(r.check_complete());
        EXPECT_EQ(t.size(), c.lines);
        EXPECT_TRUE(all_lines(t) == bytes) << "width " << c.width;
    }
}

// A table that already has room (the caller's own table, cleared for the
// reply) takes partial lines straight into that room.
TEST(TableGrowth, ClearedTableTakesCutLinesIntoItsRoom) {
    Table t("T", 100);
    for (int i = 0; i < 50; ++i) ASSERT_NE(t.append(), nullptr);
    const std::size_t storage = t.storage_bytes();
    t.clear();
    const std::string bytes = pattern(100 * 50);
    TableReceiver r;
    r.add_target(&t, 50);
    for (std::size_t at = 0; at < bytes.size(); at += 37)
        ASSERT_TRUE(r.accept(chunk(0, bytes, at, std::min<std::size_t>(37, bytes.size() - at))));
    EXPECT_TRUE(r.check_complete());
    EXPECT_TRUE(all_lines(t) == bytes);
    EXPECT_EQ(t.storage_bytes(), storage);
    EXPECT_EQ(r.pending_bytes(), 0u);
}

// A stream whose peer has gone: a table far larger than any socket buffer
// fails with the first write, the peer's ERROR is the reason, and the
// message ends there.
TEST(FailedWrite, EndsTheMessageWithThePeersLastError) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    proto::Bytes error;
    ASSERT_TRUE(
        proto::write_refusal(error, proto::FrameType::error, {"NYM_ERROR_COMMUNICATION", "gone away"}));
    ASSERT_EQ(::write(fds[1], error.data(), error.size()), static_cast<ssize_t>(error.size()));
    ::close(fds[1]);

    Table t("BIG", 1000);
    std::size_t lines = 0;
    while (lines < 64 * 1024) {
        std::size_t got = 0;
        ASSERT_NE(t.append_run(64 * 1024 - lines, got), nullptr);
        lines += got;
    }
    FrameStream stream(Socket(fds[0]), "peer");
    MessageWriter writer(stream);
    const auto start = std::chrono::steady_clock::now();
    writer.add_table(0, t);
    writer.add_table(1, t);
    const Status s = writer.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(s);
    EXPECT_EQ(s.key(), "NYM_ERROR_COMMUNICATION");
    EXPECT_EQ(s.message(), "gone away");
    EXPECT_FALSE(stream.is_open());
}

}  // namespace
}  // namespace nym::net
