// write_table_lines against the record-at-a-time reference writer
// (tests/support/reference_table_io.h): the same bytes in the file, the
// same result and marker when the disk is full.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "paths.h"
#include "reference_table_io.h"
#include "standin.h"
#include "tables.h"
#include "write_file.h"

namespace {

using reference_table_io::reference_write;

// A table of lines whose bytes differ from line to line.
TableHandle make_table(int32_t width, int lines) {
    const TableHandle table = ItCreate("FILEDATA", width, 0, 0);
    for (int n = 0; n < lines; ++n) {
        char *line = static_cast<char *>(ItAppLine(table));
        for (int32_t i = 0; i < width; ++i) line[i] = static_cast<char>((n * 13 + i) % 256);
    }
    return table;
}

TEST(TableLines, WritesTheSameBytesAsOneRecordPerWrite) {
    const std::string dir = scratch_dir("table_lines");
    const struct {
        int32_t width;
        int lines;
    } cases[] = {{80, 0},     {80, 1},     {1, 5},      {80, 13107},
                 {80, 13108}, {80, 30000}, {5000, 500}, {(1 << 20) + 3, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " lines " + std::to_string(c.lines));
        const TableHandle table = make_table(c.width, c.lines);
        std::FILE *reference_file = std::fopen((dir + "/reference").c_str(), "wb");
        std::FILE *block_file = std::fopen((dir + "/block").c_str(), "wb");
        error_line = 0;
        EXPECT_EQ(write_table_lines(block_file, table), reference_write(reference_file, table));
        EXPECT_EQ(error_line, 0);
        ASSERT_EQ(std::fclose(reference_file), 0);
        ASSERT_EQ(std::fclose(block_file), 0);
        const std::string written = read_file(dir + "/block");
        EXPECT_EQ(written.size(), static_cast<std::size_t>(c.lines) * static_cast<std::size_t>(c.width));
        EXPECT_TRUE(written == read_file(dir + "/reference"));
        nym::table_free(table);
    }
}

// A full disk: what fits in the stream's buffer fails only at the close
// (write_file's own marker); more fails in the write with 454.
TEST(TableLines, FullDiskFailsWhereOneRecordPerWriteFails) {
    for (int lines : {1, 51, 52, 1000, 20000}) {
        SCOPED_TRACE("lines " + std::to_string(lines));
        const TableHandle table = make_table(80, lines);
        std::FILE *reference_file = std::fopen("/dev/full", "wb");
        std::FILE *block_file = std::fopen("/dev/full", "wb");
        ASSERT_NE(reference_file, nullptr);
        ASSERT_NE(block_file, nullptr);
        const int expected = reference_write(reference_file, table);
        error_line = 0;
        errno = 0;
        const int result = write_table_lines(block_file, table);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(error_line, result == 0 ? 0 : kWriteFailureLine);
        EXPECT_EQ(errno, result == 0 ? 0 : ENOSPC);
        const bool reference_close_failed = std::fclose(reference_file) != 0;
        EXPECT_EQ(std::fclose(block_file) != 0, reference_close_failed);
        nym::table_free(table);
    }
}

}  // namespace
