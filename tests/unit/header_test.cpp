// The header seen from C and from C++ gives the same layouts.
#include <gtest/gtest.h>

#include <cstddef>

#include "header_c_layout.h"
#include "nym.h"

// Calls nym_c_layout() to get the C compiler's sizes and offsets and compares them with those of
// C++, then checks fixed sizes in a 32-bit build.
TEST(Header, CAndCppAgreeOnEveryLayout) {
    NymCLayout c{};
    nym_c_layout(&c);
    EXPECT_EQ(c.parameter_entry, sizeof(ParameterEntry));
    EXPECT_EQ(c.parameter_value, offsetof(ParameterEntry, value));
    EXPECT_EQ(c.table_entry, sizeof(TableEntry));
    EXPECT_EQ(c.table_handle, offsetof(TableEntry, handle));
    EXPECT_EQ(c.library_environment, sizeof(LibraryEnvironment));
    EXPECT_EQ(c.connection_options, sizeof(ConnectionOptions));
    EXPECT_EQ(c.connection_trace, offsetof(ConnectionOptions, trace));
    EXPECT_EQ(c.subrecord2, sizeof(ConnectionSubrecord2));
    EXPECT_EQ(c.subrecord4, sizeof(ConnectionSubrecord4));
    EXPECT_EQ(c.subrecord4_flags, offsetof(ConnectionSubrecord4, flags));
    // Fixed numbers, so a change that affects C and C++ alike is still noticed.
    EXPECT_EQ(c.error_info, 545u);
    EXPECT_EQ(c.error_internal, 417u);
}

TEST(Header, ThirtyTwoBitLayoutIsTheFixedOne) {
    // Pointers are wider elsewhere, so the sizes below would not hold. With 4-byte fields, the
    // eight in ConnectionOptions make 32.
    if (sizeof(void *) != 4) GTEST_SKIP() << "checked in the 32-bit build";
    EXPECT_EQ(sizeof(ParameterEntry), 20u);
    EXPECT_EQ(sizeof(TableEntry), 28u);
    EXPECT_EQ(sizeof(LibraryEnvironment), 8u);
    EXPECT_EQ(sizeof(ConnectionOptions), 32u);
    EXPECT_EQ(sizeof(ConnectionSubrecord2), 8u);
    EXPECT_EQ(sizeof(ConnectionSubrecord4), 16u);
}
