// Freeing internal tables and counting their lines (ItDestroy, ItCount),
// and the library's version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "nym.h"
#include "nym_version.h"

namespace {

std::string last_key() {
    ErrorInfo info{};
    NymLastError(&info);
    return info.key;
}

// Resident memory of this process in bytes, from /proc/self/statm.
long resident_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0;
    long resident = -1;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(TableLifetime, CountFollowsAppendedLines) {
    const TableHandle t = ItCreate("COUNTED", 3, 0, 0);
    ASSERT_NE(t, 0);
    EXPECT_EQ(ItCount(t), 0);
    for (int i = 1; i <= 5000; ++i) {
        ASSERT_NE(ItAppLine(t), nullptr);
        if (i == 1 || i == 4096 || i == 5000) {
            EXPECT_EQ(ItCount(t), i);
        }
    }
    EXPECT_EQ(ItDestroy(t), 0);
}

TEST(TableLifetime, UnknownHandlesAreRefusedWithAHandleError) {
    const TableHandle destroyed = ItCreate("GONE", 8, 0, 0);
    ASSERT_NE(destroyed, 0);
    ASSERT_EQ(ItDestroy(destroyed), 0);
    const struct {
        const char *what;
        TableHandle handle;
    } cases[] = {
        {"zero", 0},
        {"negative", -1},
        {"never issued", INT32_MAX},
        {"destroyed", destroyed},
        {"lowest int", INT32_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ItCount(c.handle), -1);
        EXPECT_EQ(last_key(), "NYM_ERROR_HANDLE");
        NymLastError(nullptr);  // harmless
        EXPECT_NE(ItDestroy(c.handle), 0);
        EXPECT_EQ(last_key(), "NYM_ERROR_HANDLE");
    }
}

TEST(TableLifetime, DestroyedTableIsGoneAndOthersKeepTheirLines) {
    const TableHandle a = ItCreate("A", 4, 0, 0);
    const TableHandle b = ItCreate("B", 4, 0, 0);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    std::memcpy(ItAppLine(a), "aaaa", 4);
    std::memcpy(ItAppLine(b), "bbbb", 4);
    ASSERT_EQ(ItDestroy(a), 0);
    EXPECT_EQ(ItGetLine(a, 1), nullptr);
    EXPECT_EQ(ItLeng(a), 0);
    EXPECT_EQ(ItAppLine(a), nullptr);
    EXPECT_EQ(ItCount(b), 1);
    EXPECT_EQ(std::memcmp(ItGetLine(b, 1), "bbbb", 4), 0);
    EXPECT_NE(ItDestroy(a), 0);
    EXPECT_EQ(ItDestroy(b), 0);
}

// A long-running caller that makes and frees a table per call keeps its
// memory: 200,000 tables of one 4 KiB line each would take over 800 MiB if
// they stayed. The bound leaves room for the sanitizer's quarantine of
// freed memory (256 MiB by default) and its shadow memory.
TEST(TableLifetime, DestroyingTablesGivesTheirMemoryBack) {
    constexpr int kTables = 200000;
    constexpr int kWidth = 4096;
    constexpr long kBoundBytes = 512L << 20;
    const long before = resident_bytes();
    ASSERT_GT(before, 0);
    for (int i = 0; i < kTables; ++i) {
        const TableHandle t = ItCreate("CALL", kWidth, 0, 0);
        ASSERT_NE(t, 0);
        void *line = ItAppLine(t);
        ASSERT_NE(line, nullptr);
        std::memset(line, 'x', kWidth);
        ASSERT_EQ(ItDestroy(t), 0);
    }
    EXPECT_LT(resident_bytes() - before, kBoundBytes);
}

TEST(TableLifetime, VersionIsTheProjectVersion) {
    ASSERT_NE(NymVersion(), nullptr);
    EXPECT_STREQ(NymVersion(), NYM_VERSION);
    EXPECT_EQ(NymVersion(), NymVersion());  // one static text
}
