#include <gtest/gtest.h>

#include <cstring>

#include "nym.h"
#include "tables.h"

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
