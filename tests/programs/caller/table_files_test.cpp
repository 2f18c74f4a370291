// read_table_file and write_table_file against the line-at-a-time stdio
// reference (tests/support/reference_table_io.h): for every input the
// tables must hold the same lines, and every table must give the same bytes
// and the same result on a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "caller.h"
#include "line_reader.h"
#include "paths.h"
#include "reference_table_io.h"
#include "standin.h"
#include "tables.h"

namespace {

using reference_table_io::reference_read;
using reference_table_io::reference_write;

// The reference gives nymcall's results and reads through a buffer of
// nymcall's size.
static_assert(reference_table_io::kDone == kFileDone && reference_table_io::kStreamFailed == kFileError &&
              reference_table_io::kNoMemory == kFileNoMemory);
static_assert(reference_table_io::kLineBufferSize == kLineBufferSize);

class TableFilesTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch_dir("table_files"); }
    void TearDown() override { drop_tables(); }

    TableHandle make_table(int32_t width) {
        const TableHandle table = ItCreate("T", width, 0, 0);
        EXPECT_NE(table, 0);
        tables_.push_back(table);
        return table;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write_content(const std::string &name, const std::string &content) const {
        write_file(path(name), content);
    }
    std::string read_content(const std::string &name) const { return read_file(path(name)); }

    // Reads content with both readers into tables of width and compares
    // them line by line.
    void expect_same_tables(const std::string &content, int32_t width) {
        write_content("in", content);
        FILE *reference_stream = std::fopen(path("in").c_str(), "r");
        FILE *block_stream = std::fopen(path("in").c_str(), "r");
        ASSERT_NE(reference_stream, nullptr);
        ASSERT_NE(block_stream, nullptr);
        const TableHandle expected = make_table(width);
        const TableHandle actual = make_table(width);
        EXPECT_EQ(read_table_file(actual, block_stream), reference_read(expected, reference_stream));
        expect_equal_tables(expected, actual);
        std::fclose(reference_stream);
        std::fclose(block_stream);
        drop_tables();
    }

    void drop_tables() {
        for (TableHandle table : tables_) nym::table_free(table);
        tables_.clear();
    }

    static void expect_equal_tables(TableHandle expected, TableHandle actual) {
        const std::size_t width = static_cast<std::size_t>(ItLeng(expected));
        ASSERT_EQ(ItLeng(actual), ItLeng(expected));
        for (int32_t index = 1;; ++index) {
            const char *want = static_cast<const char *>(ItGetLine(expected, index));
            const char *got = static_cast<const char *>(ItGetLine(actual, index));
            ASSERT_EQ(got == nullptr, want == nullptr) << "line count differs at line " << index;
            if (want == nullptr) return;
            ASSERT_EQ(std::string(got, width), std::string(want, width)) << "line " << index;
        }
    }

    std::string dir_;
    std::vector<TableHandle> tables_;
};

std::string repeat(std::size_t count, char c) {
    return std::string(count, c);
}

// Inputs made to hit the edges of the 3999-byte pieces, the NUL rule, the
// end of the input and the boundaries of the reader's blocks.
struct ReadCase {
    const char *name;
    std::string content;
};

std::vector<ReadCase> adversarial_inputs() {
    const std::size_t block = kReadBlockSize;
    std::vector<ReadCase> cases = {
        {"empty", ""},
        {"one_newline", "\n"},
        {"no_final_newline", "abc\ndef"},
        {"carriage_returns", "ab\r\ncd\r\r\n\rx"},
        {"nul_first_middle_and_before_newline", std::string("\0ab\nab\0cd\nabc\0\n\0\0\n", 18)},
        {"nul_as_last_byte", std::string("abc\0", 4)},
        {"nul_at_piece_edges",
         repeat(3998, 'a') + std::string(1, '\0') + "bc\n" + repeat(3999, 'b') + std::string(1, '\0') + "\n"},
    };
    for (std::size_t length : {3998u, 3999u, 4000u, 7997u, 7998u, 7999u, 8000u}) {
        const std::string line = repeat(length, 'x');
        cases.push_back({"", line + "\nend\n"});
        cases.push_back({"", line});
    }
    // Pieces and lines that straddle the end of the first block, at every
    // offset around it that matters.
    for (std::size_t before : {block - 1, block - 2, block - 3998, block - 3999, block - 4000, block - 100}) {
        const std::string filler = repeat(before - 1, 'f') + "\n";
        cases.push_back({"", filler + repeat(5000, 'y') + "\nz\n"});
        cases.push_back({"", filler + "\n\n" + repeat(3999, 'y')});
    }
    cases.push_back({"", repeat(block - 1, 'q') + "\n"});
    cases.push_back({"", repeat(block, '\n')});
    cases.push_back({"", repeat(block + 1, 'q')});
    return cases;
}

// Random lines of every kind: mostly short, some around one and two pieces
// long, with NULs, CRs and bytes above 0x7f among the letters.
std::string random_input(unsigned seed, std::size_t size) {
    std::mt19937 random(seed);
    const auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
    const char bytes[] = {'a', 'b', 'c', ' ', '\0', '\r', '\t', '\x80', '\xff', 'Z'};
    std::string content;
    while (content.size() < size) {
        const std::size_t kind = below(100);
        std::size_t length = below(120);
        if (kind >= 60 && kind < 75) length = 3990 + below(20);
        if (kind >= 75 && kind < 85) length = 7990 + below(20);
        if (kind >= 85) length = below(4000);
        for (std::size_t i = 0; i < length; ++i) {
            content += below(50) == 0 ? bytes[below(sizeof bytes)] : static_cast<char>('a' + below(26));
        }
        content += '\n';
    }
    if (seed % 2 == 1) content.pop_back();  // half of them end without a newline
    return content;
}

// The benchmark's shape: 80-byte lines, about one in ten shorter.
std::string eighty_byte_lines(std::size_t size) {
    std::mt19937 random(80);
    std::string content;
    while (content.size() < size) {
        const std::size_t length = random() % 10 == 0 ? random() % 80 : 80;
        content += repeat(length, static_cast<char>('A' + random() % 26)) + "\n";
    }
    return content;
}

TEST_F(TableFilesTest, AdversarialInputsGiveTheSameTables) {
    int index = 0;
    for (const ReadCase &c : adversarial_inputs()) {
        // Wide tables of a million lines would only cost memory.
        const bool few_lines = std::count(c.content.begin(), c.content.end(), '\n') < 10000;
        for (int32_t width : {1, 80, 5000}) {
            if (width == 5000 && !few_lines) continue;
            SCOPED_TRACE(std::string("case ") + std::to_string(index) + " " + c.name + " width " +
                         std::to_string(width));
            expect_same_tables(c.content, width);
        }
        ++index;
    }
}

TEST_F(TableFilesTest, RandomInputsGiveTheSameTables) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const std::string content = random_input(seed, 2 * kReadBlockSize + 12345);
        for (int32_t width : {1, 80, 5000}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " width " + std::to_string(width));
            expect_same_tables(content, width);
        }
    }
    const std::string lines = eighty_byte_lines(3 * kReadBlockSize);
    for (int32_t width : {1, 80}) {
        SCOPED_TRACE("80-byte lines, width " + std::to_string(width));
        expect_same_tables(lines, width);
    }
}

// A read that stops early (here: ItAppLine refuses a line for an unknown
// table) leaves the rest of the stream to the next read of the same stream,
// also when another stream is read in between, and standard input keeps its
// place across reads of files.
TEST_F(TableFilesTest, SecondReadOfAStreamContinuesWhereTheFirstStopped) {
    const std::string content = random_input(7, kReadBlockSize + 5000);
    write_content("in", content);
    write_content("other", "other\nfile\n");
    const TableHandle unknown = 0;

    FILE *reference_stream = std::fopen(path("in").c_str(), "r");
    const TableHandle expected = make_table(80);
    EXPECT_EQ(reference_read(unknown, reference_stream), kFileNoMemory);
    EXPECT_EQ(reference_read(expected, reference_stream), kFileDone);
    EXPECT_EQ(reference_read(expected, reference_stream), kFileDone);
    std::fclose(reference_stream);

    ASSERT_NE(std::freopen(path("in").c_str(), "r", stdin), nullptr);
    FILE *block_stream = std::fopen(path("in").c_str(), "r");
    FILE *other = std::fopen(path("other").c_str(), "r");
    const TableHandle from_stdin = make_table(80);
    const TableHandle from_file = make_table(80);
    const TableHandle other_table = make_table(80);
    EXPECT_EQ(read_table_file(unknown, stdin), kFileNoMemory);
    EXPECT_EQ(read_table_file(unknown, block_stream), kFileNoMemory);
    EXPECT_EQ(read_table_file(other_table, other), kFileDone);
    EXPECT_EQ(read_table_file(from_stdin, stdin), kFileDone);
    EXPECT_EQ(read_table_file(from_stdin, stdin), kFileDone);
    EXPECT_EQ(read_table_file(from_file, block_stream), kFileDone);
    expect_equal_tables(expected, from_stdin);
    expect_equal_tables(expected, from_file);
    EXPECT_EQ(std::string(static_cast<const char *>(ItGetLine(other_table, 2)), 4), "file");
    std::fclose(block_stream);
    std::fclose(other);
}

TEST_F(TableFilesTest, ReadErrorIsReportedWithItsErrno) {
    FILE *directory = std::fopen(dir_.c_str(), "r");
    ASSERT_NE(directory, nullptr);
    errno = 0;
    EXPECT_EQ(read_table_file(make_table(5), directory), kFileError);
    EXPECT_EQ(errno, EISDIR);
    std::fclose(directory);
}

// Tables of every shape written by both writers: the same bytes, n × width.
TEST_F(TableFilesTest, WritesTheSameBytes) {
    const struct {
        int32_t width;
        int lines;
    } cases[] = {{1, 0},       {1, 3},      {80, 1},
                 {80, 13107},  {80, 13108}, {80, 40000},
                 {3, 1000003}, {5000, 700}, {static_cast<int32_t>(kWriteBlockSize) + 7, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " lines " + std::to_string(c.lines));
        const TableHandle table = make_table(c.width);
        for (int n = 0; n < c.lines; ++n) {
            char *line = static_cast<char *>(ItAppLine(table));
            ASSERT_NE(line, nullptr);
            for (int32_t i = 0; i < c.width; ++i) line[i] = static_cast<char>((n * 7 + i) % 251);
        }
        FILE *reference_stream = std::fopen(path("reference").c_str(), "wb");
        FILE *block_stream = std::fopen(path("block").c_str(), "wb");
        EXPECT_EQ(write_table_file(block_stream, table), reference_write(reference_stream, table));
        ASSERT_EQ(std::fclose(reference_stream), 0);
        ASSERT_EQ(std::fclose(block_stream), 0);
        const std::string written = read_content("block");
        EXPECT_EQ(written.size(), static_cast<std::size_t>(c.lines) * static_cast<std::size_t>(c.width));
        EXPECT_TRUE(written == read_content("reference"));
        drop_tables();
    }
}

// A full disk: the writers give the same result (a table that fits in the
// stream's buffer fails only when it is flushed), and errno names it.
TEST_F(TableFilesTest, FailingWriteGivesTheSameResult) {
    for (int lines : {1, 51, 52, 1000, 20000}) {
        SCOPED_TRACE("lines " + std::to_string(lines));
        const TableHandle table = make_table(80);
        for (int n = 0; n < lines; ++n) std::memset(ItAppLine(table), 'x', 80);
        FILE *reference_stream = std::fopen("/dev/full", "wb");
        FILE *block_stream = std::fopen("/dev/full", "wb");
        ASSERT_NE(reference_stream, nullptr);
        ASSERT_NE(block_stream, nullptr);
        const int expected = reference_write(reference_stream, table);
        errno = 0;
        const int actual = write_table_file(block_stream, table);
        EXPECT_EQ(actual, expected);
        if (actual == kFileError) {
            EXPECT_EQ(errno, ENOSPC);
        }
        // What stayed in the stream's buffer fails when it is closed.
        const bool reference_close_failed = std::fclose(reference_stream) != 0;
        EXPECT_EQ(std::fclose(block_stream) != 0, reference_close_failed);
        EXPECT_EQ(reference_close_failed, expected == kFileDone);
    }
}

}  // namespace
