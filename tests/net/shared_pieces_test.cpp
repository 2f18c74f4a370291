// The pieces the library and the gateway share for table data (counting
// what each table receives, cutting lines into chunks) and for their text
// files (bounded reading, numbered lines, taking an ini line apart).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "ini.h"
#include "paths.h"
#include "protocol.h"

namespace nym {
namespace {

using proto::TableTally;

// All the checks share one tally, so their order matters. Tables are known by the order they were
// added, from 0, and a table's limit is its width times its lines: 4 * 3 = 12 bytes for table 0.
TEST(TableTally, CountsEachTableAgainstWidthTimesLines) {
    TableTally tally;
    tally.add_table(4, 3);  // 12 bytes
    tally.add_table(2, 0);  // none
    // The product, 4611686014132420609, needs 64 bits; a count kept in 32 bits would wrap and fail
    // the check of expected_bytes(2).
    tally.add_table(0x7fffffff, 0x7fffffff);
    ASSERT_EQ(tally.size(), 3u);
    EXPECT_EQ(tally.expected_bytes(2), std::uint64_t{0x7fffffff} * 0x7fffffff);
    EXPECT_EQ(tally.first_incomplete(), 0u);

    struct Step {
        std::uint32_t index;
        std::size_t bytes;
        TableTally::Fault fault;
    };
    // The steps build on each other. Table 0 takes 5 bytes, refuses 8 because 5 + 8 = 13 is over
    // 12, then takes 7 to reach 12. If the refused 8 had been counted, the 7 would be refused too.
    const Step steps[] = {
        {3, 1, TableTally::Fault::no_such_table},   // past the list
        {1, 1, TableTally::Fault::too_many_bytes},  // a table of no lines
        {0, 5, TableTally::Fault::none},
        {0, 8, TableTally::Fault::too_many_bytes},  // 13 of 12: nothing counted
        {0, 7, TableTally::Fault::none},            // exactly full
        {0, 0, TableTally::Fault::none},            // an empty payload fits a full table
        {0, 1, TableTally::Fault::too_many_bytes},
        {1, 0, TableTally::Fault::none},
    };
    for (const Step &s : steps) EXPECT_EQ(tally.take(s.index, s.bytes), s.fault) << s.index << " " << s.bytes;
    EXPECT_EQ(tally.received_bytes(0), 12u);
    EXPECT_EQ(tally.received_bytes(1), 0u);
    // Table 1 is complete with no bytes; table 2 still waits for its bytes.
    EXPECT_EQ(tally.first_incomplete(), 2u);

    tally.clear();
    EXPECT_EQ(tally.size(), 0u);
    // Here 0 equals size() and means that no table is incomplete, while the same 0 before the
    // steps meant table 0. A caller has to compare the result with size() to tell the two apart.
    EXPECT_EQ(tally.first_incomplete(), 0u);
    EXPECT_EQ(tally.take(0, 0), TableTally::Fault::no_such_table);
}

TEST(LineChunkBytes, WholeLinesUnlessALineIsWiderThanAChunk) {
    struct Case {
        std::size_t width;
        std::size_t chunk;
        std::size_t bytes;
    };
    // A chunk holds as many whole lines as fit: for width 4 in 10 bytes, 10 / 4 = 2 lines, so 8
    // bytes. Width 11 fits no whole line, and the result is the full 10 rather than 0, so a sender
    // still moves forward.
    const Case cases[] = {
        {1, 10, 10},
        {4, 10, 8},
        {5, 10, 10},
        {10, 10, 10},
        {11, 10, 10},  // a wider line is cut at the chunk
        {84, proto::kTableChunkBytes, proto::kTableChunkBytes / 84 * 84},
        {0x7fffffff, proto::kTableChunkBytes, proto::kTableChunkBytes},
    };
    for (const Case &c : cases)
        EXPECT_EQ(proto::line_chunk_bytes(c.width, c.chunk), c.bytes) << c.width << " in " << c.chunk;
}

TEST(SplitIniLine, KindsAndParts) {
    using Kind = net::IniLine::Kind;
    struct Case {
        const char *line;
        Kind kind;
        const char *text;
        bool closed;
        const char *name;
        const char *value;
    };
    // The text is the line without its outer blanks, kept for comments too. An entry splits at its
    // first equals sign, so a later one stays in the value. Both "[" and "[]" give an empty name;
    // only closed tells them apart.
    const Case cases[] = {
        {"", Kind::blank, "", false, "", ""},
        {" \t ", Kind::blank, "", false, "", ""},
        {"  ; a = b", Kind::blank, "; a = b", false, "", ""},
        {"# [x]", Kind::blank, "# [x]", false, "", ""},
        {" [ gateway ] ", Kind::section, "[ gateway ]", true, "gateway", ""},
        {"[]", Kind::section, "[]", true, "", ""},
        {"[", Kind::section, "[", false, "", ""},
        {"[open", Kind::section, "[open", false, "", ""},
        {"\tkey\t=\t a = b \t", Kind::entry, "key\t=\t a = b", false, "key", "a = b"},
        {"=", Kind::entry, "=", false, "", ""},
        {"key=", Kind::entry, "key=", false, "key", ""},
        {"no equals sign", Kind::other, "no equals sign", false, "", ""},
    };
    for (const Case &c : cases) {
        const net::IniLine part = net::split_ini_line(c.line);
        EXPECT_EQ(part.kind, c.kind) << c.line;
        EXPECT_EQ(part.text, c.text) << c.line;
        EXPECT_EQ(part.closed, c.closed) << c.line;
        EXPECT_EQ(part.name, c.name) << c.line;
        EXPECT_EQ(part.value, c.value) << c.line;
    }
}

TEST(ForEachLine, NumbersLinesDropsCrAndStopsAtTheFirstFault) {
    std::vector<std::string> seen;
    // An empty return lets the reading go on and any other text stops it. The line is stored
    // before it is judged, so the faulty line is in seen as well.
    const auto collect = [&](std::string_view line, int number) -> std::string {
        seen.push_back(std::to_string(number) + "|" + std::string(line));
        return line == "bad" ? "a fault" : "";
    };
    // Only the CR right before a line feed is dropped. The empty second line still takes a number,
    // and the last line arrives although no line feed ends it.
    EXPECT_EQ(net::for_each_line("a\r\n\nb\r\rc", "f.ini", collect), "");
    EXPECT_EQ(seen, (std::vector<std::string>{"1|a", "2|", "3|b\r\rc"}));

    seen.clear();
    EXPECT_EQ(net::for_each_line("x\ny\nbad\nnever\n", "dir/f.ini", collect), "dir/f.ini:3: a fault");
    EXPECT_EQ(seen.size(), 3u);

    seen.clear();
    EXPECT_EQ(net::for_each_line("", "f.ini", collect), "");
    EXPECT_TRUE(seen.empty());
}

TEST(ReadBoundedFile, ReadsUpToTheLimitAndSaysWhyNot) {
    const std::string dir = scratch_dir("read_bounded");
    // Returns the path so that the case table can create its files while it is being filled. The
    // temporary stream closes at the end of its statement, so the bytes are written out before the
    // path is used.
    const auto write = [&](const std::string &name, std::size_t bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << std::string(bytes, 'x');
        return dir + "/" + name;
    };
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    using Fault = net::FileText::Fault;
    struct Case {
        std::string path;
        std::size_t max_bytes;
        Fault fault;
        std::size_t text_bytes;
    };
    // The limit is inclusive: 10000 bytes pass a limit of 10000 and 10001 do not, and an empty
    // file passes a limit of 0.
    const Case cases[] = {
        {write("empty", 0), 0, Fault::none, 0},
        {write("at_limit", 10000), 10000, Fault::none, 10000},
        {write("one_over", 10001), 10000, Fault::too_large, 0},
        {write("far_over", 100000), 10, Fault::too_large, 0},
        // Only a regular file is read; a FIFO without a writer used to block
        // the reader for ever.
        {dir, 100, Fault::not_regular, 0},
        {fifo, 100, Fault::not_regular, 0},
        {"/dev/zero", 100, Fault::not_regular, 0},
        {dir + "/missing", 100, Fault::cannot_open, 0},
    };
    for (const Case &c : cases) {
        const net::FileText file = net::read_bounded_file(c.path, c.max_bytes);
        EXPECT_EQ(file.fault, c.fault) << c.path;
        if (c.fault == Fault::none) {
            EXPECT_EQ(file.text, std::string(c.text_bytes, 'x')) << c.path;
        }
        // A file far over the limit is read no further than one piece past it.
        if (c.fault == Fault::too_large) {
            // A refused file may leave some text behind, so only its size is bounded: for far_over
            // at most 10 + 4096 = 4106 of the 100000 bytes.
            EXPECT_LE(file.text.size(), c.max_bytes + 4096) << c.path;
        }
    }
    EXPECT_EQ(net::read_bounded_file(dir + "/missing", 1).error_number, ENOENT);
}

}  // namespace
}  // namespace nym
