// Storage of big tables: chunks a freed table leaves are filled by the next
// table without mixing the two tables' lines, and under AddressSanitizer a
// line of a freed table stays unusable while its chunk waits for reuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "tables.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TABLE_TEST_ASAN 1
#else
#define TABLE_TEST_ASAN 0
#endif

namespace {

constexpr std::int32_t kWidth = 80;
// Enough lines for a dozen chunks of the largest size.
constexpr std::size_t kLines = (std::size_t{48} << 20) / kWidth;

char byte_of(std::size_t n, char seed) {
    return static_cast<char>(seed + static_cast<char>(n % 50));
}

void fill(nym::Table &table, std::size_t lines, char seed) {
    for (std::size_t n = 1; n <= lines; ++n) {
        char *line = table.append();
        ASSERT_NE(line, nullptr) << n;
        std::memset(line, byte_of(n, seed), kWidth);
    }
}

bool holds(nym::Table &table, std::size_t lines, char seed) {
    for (std::size_t n = 1; n <= lines; ++n) {
        const char *line = table.line(n);
        if (line == nullptr) return false;
        for (std::int32_t i = 0; i < kWidth; ++i)
            if (line[i] != byte_of(n, seed)) return false;
    }
    return true;
}

// Start addresses of the table's chunks, or of those filled with a huge
// page of lines or more.
std::set<const char *> chunks(const nym::Table &table, bool big_only) {
    std::set<const char *> out;
    table.for_each_run([&](const char *data, std::size_t lines) {
        if (!big_only || lines * kWidth >= (std::size_t{2} << 20)) out.insert(data);
    });
    return out;
}
std::set<const char *> big_chunks(const nym::Table &table) {
    return chunks(table, true);
}

TEST(TableStorage, FreedBigChunksAreFilledByTheNextTable) {
    std::set<const char *> first;
    {
        nym::Table a("A", kWidth);
        fill(a, kLines, 'a');
        ASSERT_TRUE(holds(a, kLines, 'a'));
        first = chunks(a, false);
        ASSERT_GE(big_chunks(a).size(), 8u);
    }
    nym::Table b("B", kWidth);
    fill(b, kLines, 'A');
    EXPECT_TRUE(holds(b, kLines, 'A'));
    const std::set<const char *> second = big_chunks(b);
    std::size_t reused = 0;
    for (const char *c : second) reused += first.count(c);
    // Every big chunk of the second table came from the first one.
    EXPECT_EQ(reused, second.size());
}

TEST(TableStorage, TwoLiveTablesNeverShareAChunk) {
    nym::Table a("A", kWidth);
    fill(a, kLines, 'a');
    {
        nym::Table gone("G", kWidth);
        fill(gone, kLines, 'g');
    }
    nym::Table b("B", kWidth);
    fill(b, kLines, 'b');
    nym::Table c("C", kWidth);
    fill(c, kLines, 'c');
    const std::set<const char *> in_a = chunks(a, false), in_b = big_chunks(b), in_c = chunks(c, false);
    for (const char *p : in_b) EXPECT_EQ(in_a.count(p) + in_c.count(p), 0u);
    EXPECT_TRUE(holds(a, kLines, 'a'));
    EXPECT_TRUE(holds(b, kLines, 'b'));
    EXPECT_TRUE(holds(c, kLines, 'c'));
}

TEST(TableStorage, WidthsThatDoNotDivideTheChunkShareItsStorage) {
    // A chunk's line count depends on the width, its mapped size does not:
    // a table of another width takes the chunks and keeps its own lines.
    for (const std::int32_t width : {80, 77, 4099, 80}) {
        SCOPED_TRACE(width);
        nym::Table t("W", width);
        const std::size_t lines = (std::size_t{24} << 20) / static_cast<std::size_t>(width);
        for (std::size_t n = 1; n <= lines; ++n) {
            char *line = t.append();
            ASSERT_NE(line, nullptr);
            std::memset(line, static_cast<int>(n % 97), static_cast<std::size_t>(width));
        }
        for (std::size_t n = 1; n <= lines; n += 997) {
            const char *line = t.line(n);
            EXPECT_EQ(line[0], static_cast<char>(n % 97));
            EXPECT_EQ(line[width - 1], static_cast<char>(n % 97));
        }
    }
}

#if TABLE_TEST_ASAN
TEST(TableStorage, LinesOfAFreedTableArePoisonedWhileTheirChunkIsKept) {
    const char *inside = nullptr;
    {
        nym::Table a("A", kWidth);
        fill(a, kLines, 'a');
        inside = a.line(kLines / 2);
        EXPECT_EQ(__asan_address_is_poisoned(inside), 0);
    }
    EXPECT_NE(__asan_address_is_poisoned(inside), 0);
    // Taken again, the chunk is usable.
    nym::Table b("B", kWidth);
    fill(b, kLines, 'b');
    EXPECT_TRUE(holds(b, kLines, 'b'));
}

TEST(TableStorage, BytesPastTheLastLineOfABigChunkArePoisoned) {
    // 4 MiB holds 52428 lines of 80 bytes and 64 bytes more.
    nym::Table a("A", kWidth);
    fill(a, kLines, 'a');
    bool checked = false;
    a.for_each_run([&](const char *data, std::size_t lines) {
        if (lines * kWidth < (std::size_t{2} << 20) || checked) return;
        const char *end = data + lines * kWidth;
        EXPECT_EQ(__asan_address_is_poisoned(end - 1), 0);
        EXPECT_NE(__asan_address_is_poisoned(end), 0);
        checked = true;
    });
    EXPECT_TRUE(checked);
}
#endif

}  // namespace
