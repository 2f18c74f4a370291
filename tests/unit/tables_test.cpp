/*
 * Exercises tables both through the C calls, which take a handle, and through nym::Table directly.
 * Most tests create a table, append lines, write a pattern into the returned pointers and read it
 * back by line number, counting from 1. Handles from ItCreate also go to nym::table_free and
 * nym::table_find, so both layers work on the same tables. Live tables are state the tests share,
 * so table counts are compared with an earlier count, not with a fixed number.
 */
#include "tables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "nym.h"

TEST(Tables, HandlesAreNeverZeroAndLinesCountFromOne) {
    TableHandle t = ItCreate("ITAB", 10, 0, 0);
    ASSERT_NE(t, 0);
    EXPECT_EQ(ItLeng(t), 10);
    EXPECT_EQ(ItGetLine(t, 0), nullptr);
    EXPECT_EQ(ItGetLine(t, 1), nullptr);
    char *l1 = static_cast<char *>(ItAppLine(t));
    ASSERT_NE(l1, nullptr);
    std::memcpy(l1, "abcdefghij", 10);
    EXPECT_EQ(ItGetLine(t, 1), l1);
    EXPECT_EQ(ItGetLine(t, 2), nullptr);
}

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"

namespace {

// Fills line n of a table of the given width with bytes that depend on n.
void fill_line(char *line, std::int32_t width, std::size_t n) {
    for (std::int32_t i = 0; i < width; ++i)
        line[i] = static_cast<char>((n * 31 + static_cast<std::size_t>(i)) & 0xff);
}

// Recomputes the formula of fill_line, so the two must change together.
bool line_holds(const char *line, std::int32_t width, std::size_t n) {
    for (std::int32_t i = 0; i < width; ++i)
        if (line[i] != static_cast<char>((n * 31 + static_cast<std::size_t>(i)) & 0xff)) return false;
    return true;
}

TEST(Tables, WidthIsFixedAndLinesKeepAddressesAcrossChunks) {
    // Widths below, at and above the first chunk's size, and odd ones.
    for (std::int32_t width : {1, 8, 13, 80, 4095, 4096, 4097, 70000}) {
        SCOPED_TRACE(width);
        const TableHandle t = ItCreate("W", width, 0, 0);
        ASSERT_NE(t, 0);
        // Enough bytes to cross many chunk boundaries, and 40 lines at least.
        const std::size_t lines =
            std::max<std::size_t>(40, (std::size_t{1} << 20) / static_cast<std::size_t>(width));
        // Width 1 gives 1,048,576 lines; width 70000 would give 14 and is raised to 40. The
        // addresses are kept to prove that later appends move no earlier line.
        std::vector<char *> addresses;
        for (std::size_t n = 1; n <= lines; ++n) {
            char *line = static_cast<char *>(ItAppLine(t));
            if (line == nullptr) FAIL() << "no line " << n;
            fill_line(line, width, n);
            addresses.push_back(line);
        }
        EXPECT_EQ(ItLeng(t), width);
        for (std::size_t n = 1; n <= lines; ++n) {
            char *line = static_cast<char *>(ItGetLine(t, static_cast<std::int32_t>(n)));
            // FAIL leaves the test at the first bad line, so a broken table gives one message and
            // not one per line.
            if (line != addresses[n - 1] || !line_holds(line, width, n))
                FAIL() << "line " << n << " moved or changed";
        }
        EXPECT_EQ(ItGetLine(t, static_cast<std::int32_t>(lines + 1)), nullptr);
        EXPECT_TRUE(nym::table_free(t));
    }
}

TEST(Tables, LineNumbersOutsideTheTableGiveNull) {
    const TableHandle t = ItCreate("N", 4, 0, 0);
    ASSERT_NE(t, 0);
    for (int i = 0; i < 3; ++i) ASSERT_NE(ItAppLine(t), nullptr);
    // With three lines, 4 is the first number past the end. INT32_MIN also covers the step from
    // line number to index, where subtracting 1 before a range check would overflow.
    for (std::int32_t n : {0, -1, 4, 5, INT32_MAX, INT32_MIN}) EXPECT_EQ(ItGetLine(t, n), nullptr) << n;
    for (std::int32_t n : {1, 2, 3}) EXPECT_NE(ItGetLine(t, n), nullptr) << n;
    nym::table_free(t);
}

TEST(Tables, UnknownHandlesAreRefused) {
    // No table may be created between this free and the loop, because a new one could receive the
    // same handle and make it valid again.
    const TableHandle freed = ItCreate("F", 4, 0, 0);
    ASSERT_TRUE(nym::table_free(freed));
    for (TableHandle h : {0, -1, INT32_MIN, INT32_MAX, freed}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(ItAppLine(h), nullptr);
        ErrorInfo info;
        NymLastError(&info);
        EXPECT_STREQ(info.key, "NYM_ERROR_HANDLE");  // not reported as lack of memory
        EXPECT_EQ(ItGetLine(h, 1), nullptr);
        EXPECT_EQ(ItLeng(h), 0);
        EXPECT_FALSE(nym::table_free(h));
    }
}

TEST(Tables, WidthZeroOrNegativeIsRefused) {
    for (std::int32_t width : {0, -1, -80, INT32_MIN}) {
        SCOPED_TRACE(width);
        // Every width expects the same key, so without clearing, the error left by the previous
        // width could satisfy the check.
        nym::clear_last_error();
        EXPECT_EQ(ItCreate("BAD", width, 0, 0), 0);
        ErrorInfo info;
        NymLastError(&info);
        EXPECT_STREQ(info.key, "NYM_ERROR_ARGUMENT");
        EXPECT_STREQ(info.status, "ItCreate");
    }
}

TEST(Tables, NameIsCopied) {
    char name[] = "ORIGINAL";
    const TableHandle t = ItCreate(name, 4, 0, 0);
    ASSERT_NE(t, 0);
    // Both texts are 8 characters plus the terminator, so the copy overwrites the whole array and
    // stays inside it.
    std::memcpy(name, "CHANGED!", sizeof name);
    EXPECT_EQ(nym::table_find(t)->name(), "ORIGINAL");
    const TableHandle unnamed = ItCreate(nullptr, 4, 0, 0);
    ASSERT_NE(unnamed, 0);
    EXPECT_EQ(nym::table_find(unnamed)->name(), "");
    nym::table_free(t);
    nym::table_free(unnamed);
}

TEST(Tables, WidthEightHoldsTwo32BitValues) {
    const TableHandle t = ItCreate("OUT", 8, 0, 0);
    ASSERT_NE(t, 0);
    const std::int32_t values[][2] = {{0, 0}, {-1, INT32_MAX}, {INT32_MIN, 1}, {0x12345678, -0x789abcd}};
    for (const auto &pair : values) {
        char *line = static_cast<char *>(ItAppLine(t));
        ASSERT_NE(line, nullptr);
        // Values go in and out as raw bytes, so the test doesn't depend on how a line is aligned.
        std::memcpy(line, &pair[0], 4);
        std::memcpy(line + 4, &pair[1], 4);
    }
    std::int32_t n = 1;
    for (const auto &pair : values) {
        const char *line = static_cast<const char *>(ItGetLine(t, n++));
        ASSERT_NE(line, nullptr);
        std::int32_t first, second;
        std::memcpy(&first, line, 4);
        std::memcpy(&second, line + 4, 4);
        EXPECT_EQ(first, pair[0]);
        EXPECT_EQ(second, pair[1]);
    }
    // After four lines n is 5, one past the end.
    EXPECT_EQ(ItGetLine(t, n), nullptr);
    nym::table_free(t);
}

TEST(Tables, FreedHandlesAreReusedAndOthersKeepTheirLines) {
    const TableHandle a = ItCreate("A", 4, 0, 0);
    const TableHandle b = ItCreate("B", 4, 0, 0);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    ASSERT_NE(a, b);
    std::memcpy(ItAppLine(b), "bbbb", 4);
    // Taken while a and b both live; it includes tables that earlier tests left behind.
    const std::size_t count = nym::table_count();
    ASSERT_TRUE(nym::table_free(a));
    EXPECT_FALSE(nym::table_free(a));
    EXPECT_EQ(nym::table_count(), count - 1);
    // Width 16 differs from the 4 of the freed table, so ItLeng shows that the reused handle
    // carries nothing over.
    const TableHandle c = ItCreate("C", 16, 0, 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(ItLeng(c), 16);
    EXPECT_EQ(ItGetLine(c, 1), nullptr);  // a new, empty table
    EXPECT_EQ(std::memcmp(ItGetLine(b, 1), "bbbb", 4), 0);
    nym::table_free(b);
    nym::table_free(c);
}

TEST(Tables, ClearedTableReusesItsStorage) {
    nym::Table table("T", 100);
    std::vector<char *> first;
    for (int i = 0; i < 200; ++i) first.push_back(table.append());
    // Clearing drops the lines but keeps the storage: the next 200 appends must return the same
    // addresses in the same order.
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.line(1), nullptr);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(table.append(), first[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(table.size(), 200u);
}

TEST(Tables, RunsCoverEveryLineOnceInOrder) {
    nym::Table table("R", 24);
    std::size_t appended = 0;
    while (appended < 10000) {
        std::size_t got = 0;
        char *run = table.append_run(10000 - appended, got);
        ASSERT_NE(run, nullptr);
        ASSERT_GE(got, 1u);
        for (std::size_t k = 0; k < got; ++k) fill_line(run + k * 24, 24, appended + k + 1);
        appended += got;
    }
    std::size_t seen = 0;
    table.for_each_run([&](const char *data, std::size_t lines) {
        for (std::size_t k = 0; k < lines; ++k) {
            // Incremented first, because line() counts from 1. Matching each address with
            // line(seen) proves the order, and the final total proves that no line is missing or
            // repeated.
            ++seen;
            EXPECT_EQ(data + k * 24, table.line(seen));
            EXPECT_TRUE(line_holds(data + k * 24, 24, seen));
        }
    });
    EXPECT_EQ(seen, 10000u);
}

TEST(Tables, TenMillionShortLines) {
    constexpr std::int32_t kLines = 10'000'000;
    const TableHandle t = ItCreate("BIG", 4, 0, 0);
    ASSERT_NE(t, 0);
    for (std::int32_t n = 1; n <= kLines; ++n) {
        void *line = ItAppLine(t);
        if (line == nullptr) FAIL() << "no line " << n;
        std::memcpy(line, &n, 4);
    }
    // Each line stores its own number. 1024 lines of 4 bytes make 4096 bytes, so 1023 to 1025 lie
    // around that size.
    for (std::int32_t n : {1, 2, 1023, 1024, 1025, 5'000'000, kLines}) {
        std::int32_t value = 0;
        std::memcpy(&value, ItGetLine(t, n), 4);
        EXPECT_EQ(value, n);
    }
    EXPECT_EQ(ItGetLine(t, kLines + 1), nullptr);
    nym::table_free(t);
}

}  // namespace
