// Receiving table lines from chunks: reassembly across chunk boundaries and
// the checks against what the header announced.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "table_intake.h"
#include "table_io.h"

namespace nym::net {
namespace {

proto::TableChunk chunk(std::uint32_t index, const std::string &bytes) {
    return {index, proto::ByteView(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size())};
}

std::string all_lines(const Table &t) {
    std::string s;
    t.for_each_run([&](const char *data, std::size_t lines) { s.append(data, lines * t.width()); });
    return s;
}

TEST(TableReceiver, SameLinesWhereverTheChunksAreCut) {
    const std::string bytes = "abcdefghijklmnopqrstuvwx";  // 6 lines of 4
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        Table t("T", 4);
        TableReceiver r;
        r.add_target(&t, 6);
        ASSERT_TRUE(r.accept(chunk(0, bytes.substr(0, cut))));
        EXPECT_FALSE(r.check_complete()) << cut;
        ASSERT_TRUE(r.accept(chunk(0, bytes.substr(cut))));
        EXPECT_TRUE(r.check_complete());
        EXPECT_EQ(t.size(), 6u);
        EXPECT_EQ(all_lines(t), bytes) << "cut at " << cut;
    }
}

TEST(TableReceiver, RefusesWhatTheHeaderDidNotAnnounce) {
    Table a("A", 2);
    Table b("B", 3);
    TableReceiver r;
    r.add_target(&a, 1);
    r.add_target(&b, 0);
    EXPECT_EQ(r.accept(chunk(2, "xx")).message(), "table data for table 3 of a list of 2");
    EXPECT_EQ(r.accept(chunk(1, "xxx")).message(), "table B received more lines than announced");
    EXPECT_EQ(r.accept(chunk(0, "xyz")).message(), "table A received more lines than announced");
    ASSERT_TRUE(r.accept(chunk(0, "x")));
    const Status incomplete = r.check_complete();
    EXPECT_EQ(incomplete.message(), "table A ended after 1 of 2 bytes");
    EXPECT_EQ(incomplete.key(), "NYM_ERROR_PROTOCOL");
}

// The digest taken while lines arrive, cut anywhere, is the digest of the
// table's lines; a table differing in one byte, one line or its width
// differs from it.
TEST(TableReceiver, DigestOnReceiptMatchesTheTableItFilled) {
    const std::string bytes = "abcdefghijklmnopqrstuvwx";  // 6 lines of 4
    for (std::size_t cut = 1; cut < bytes.size(); cut += 5) {
        Table t("T", 4);
        TableReceiver r;
        ASSERT_TRUE(r.add_hashed_target(&t, 6));
        ASSERT_TRUE(r.accept(chunk(0, bytes.substr(0, cut))));
        ASSERT_TRUE(r.accept(chunk(0, bytes.substr(cut))));
        ASSERT_TRUE(r.check_complete());
        TableDigest received;
        TableDigest now;
        ASSERT_TRUE(r.digest(0, received));
        ASSERT_TRUE(digest_table(t, now));
        EXPECT_EQ(received, now) << "cut at " << cut;

        t.line(3)[1] ^= 1;
        ASSERT_TRUE(digest_table(t, now));
        EXPECT_NE(received, now);
    }
    Table empty("E", 4);
    TableDigest a;
    TableDigest b;
    ASSERT_TRUE(digest_table(empty, a));
    std::memcpy(empty.append(), "abcd", 4);
    ASSERT_TRUE(digest_table(empty, b));
    EXPECT_NE(a, b);
    // Only tables added with a digest have one.
    TableReceiver r;
    r.add_target(&empty, 0);
    EXPECT_FALSE(r.digest(0, a));
    EXPECT_FALSE(r.digest(1, a));
}

// Kept and dropped tables in one list: each chunk reaches the table of its
// list entry, a dropped entry's bytes reach none but are held to its
// announced size, and faults name the entry as the list does.
TEST(TableIntake, RoutesKeptTablesAndCountsDroppedOnes) {
    Table a("A", 2);
    Table c("C", 1);
    TableIntake in;
    in.keep(&a, 2);
    in.drop("B", 3, 2);
    ASSERT_TRUE(in.keep_hashed(&c, 1));
    ASSERT_TRUE(in.accept(chunk(1, "xyz")));
    EXPECT_EQ(in.check_complete().message(), "table A ended after 0 of 4 bytes");
    ASSERT_TRUE(in.accept(chunk(0, "abcd")));
    ASSERT_TRUE(in.accept(chunk(2, "q")));
    EXPECT_EQ(in.check_complete().message(), "table B ended after 3 of 6 bytes");
    EXPECT_EQ(in.accept(chunk(1, "uvwx")).message(), "table B received more lines than announced");
    ASSERT_TRUE(in.accept(chunk(1, "uvw")));
    EXPECT_TRUE(in.check_complete());
    EXPECT_EQ(all_lines(a), "abcd");
    EXPECT_EQ(all_lines(c), "q");
    const Status stray = in.accept(chunk(3, "z"));
    EXPECT_EQ(stray.message(), "table data for table 4 of a list of 3");
    EXPECT_EQ(stray.key(), "NYM_ERROR_PROTOCOL");
    TableDigest got, want;
    EXPECT_FALSE(in.digest(1, got));
    ASSERT_TRUE(in.digest(2, got));
    ASSERT_TRUE(digest_table(c, want));
    EXPECT_EQ(got, want);
}

TEST(TableBytes, SumsAndStopsAtTheTopOf64Bits) {
    TableBytes sum;
    sum.add(1024, 65536);
    sum.add(3, 0);
    EXPECT_EQ(sum.total(), 67108864u);
    EXPECT_EQ(sum.text(), "67108864 bytes");
    for (int i = 0; i < 5; ++i) sum.add(0x7fffffff, 0x7fffffff);
    EXPECT_EQ(sum.text(), "more than 2^64 bytes");
    sum.add(1, 1);
    EXPECT_EQ(sum.text(), "more than 2^64 bytes");
    TableBytes huge;
    huge.add(std::uint64_t{1} << 40, std::uint64_t{1} << 40);
    EXPECT_EQ(huge.text(), "more than 2^64 bytes");
}

}  // namespace
}  // namespace nym::net
