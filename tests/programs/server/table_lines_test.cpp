// write_table_lines against the record-at-a-time writer it replaces, kept
// here as the reference: the same bytes in the file, the same result and
// marker when the disk is full.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "paths.h"
#include "tables.h"
#include "write_file.h"

namespace {

// The former writer: one record of width bytes per fwrite.
int reference_write(std::FILE *stream, TableHandle table) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    for (int32_t number = 1;; ++number) {
        const void *line = ItGetLine(table, number);
        if (line == nullptr) return 0;
        if (std::fwrite(line, width, 1, stream) != 1) return 1;
    }
}

// A table of lines whose bytes differ from line to line.
TableHandle make_table(int32_t width, int lines) {
    const TableHandle table = ItCreate("FILEDATA", width, 0, 0);
    for (int n = 0; n < lines; ++n) {
        char *line = static_cast<char *>(ItAppLine(table));
        for (int32_t i = 0; i < width; ++i) line[i] = static_cast<char>((n * 13 + i) % 256);
    }
    return table;
}

std::string file_content(const std::string &path) {
    std::string content;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "(missing)";
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, got);
    std::fclose(file);
    return content;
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
        std::FILE *old_file = std::fopen((dir + "/old").c_str(), "wb");
        std::FILE *new_file = std::fopen((dir + "/new").c_str(), "wb");
        error_line = 0;
        EXPECT_EQ(write_table_lines(new_file, table), reference_write(old_file, table));
        EXPECT_EQ(error_line, 0);
        ASSERT_EQ(std::fclose(old_file), 0);
        ASSERT_EQ(std::fclose(new_file), 0);
        const std::string written = file_content(dir + "/new");
        EXPECT_EQ(written.size(), static_cast<std::size_t>(c.lines) * static_cast<std::size_t>(c.width));
        EXPECT_TRUE(written == file_content(dir + "/old"));
        nym::table_free(table);
    }
}

// A full disk: what fits in the stream's buffer fails only at the close
// (write_file's own marker); more fails in the write with 454.
TEST(TableLines, FullDiskFailsWhereOneRecordPerWriteFails) {
    for (int lines : {1, 51, 52, 1000, 20000}) {
        SCOPED_TRACE("lines " + std::to_string(lines));
        const TableHandle table = make_table(80, lines);
        std::FILE *old_file = std::fopen("/dev/full", "wb");
        std::FILE *new_file = std::fopen("/dev/full", "wb");
        ASSERT_NE(old_file, nullptr);
        ASSERT_NE(new_file, nullptr);
        const int expected = reference_write(old_file, table);
        error_line = 0;
        errno = 0;
        const int result = write_table_lines(new_file, table);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(error_line, result == 0 ? 0 : kWriteFailureLine);
        EXPECT_EQ(errno, result == 0 ? 0 : ENOSPC);
        const bool old_close_failed = std::fclose(old_file) != 0;
        EXPECT_EQ(std::fclose(new_file) != 0, old_close_failed);
        nym::table_free(table);
    }
}

}  // namespace
