// The table files of nymcall and nymfiler beside the line-at-a-time stdio
// reference (tests/support/reference_table_io.h), on the same generated
// file in the same run.
//
//   table_files_bench [MIB [ROUNDS [DIR]]]    default: 256 MiB, 3 rounds, $TMPDIR or /tmp
//
// The input is 80-byte lines, about one in ten shorter. Each round runs the
// line-at-a-time and the block form of every step one after the other
// (their order alternating from round to round) and the figures are the
// medians:
//   read, new table    fgets into a 4000-byte buffer and a copy per line,
//                      against read_table_file; both into a fresh table,
//                      as nymcall does
//   read, reused table the same into a table cleared after the last round,
//                      which leaves out the page faults of fresh memory
//   write (nymcall)    one fwrite per record, against write_table_file
//   write (nymfiler)   one fwrite per record, against write_table_lines
// Writes go to a file in DIR and include its close. The tables and files
// of both forms are compared once, so a fast wrong answer shows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "caller.h"
#include "reference_table_io.h"
#include "tables.h"
#include "write_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultMiB = 256;
constexpr int kDefaultRounds = 3;
constexpr std::size_t kRecordWidth = 80;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "table_files_bench: %s %s\n", what, detail.c_str());
    std::exit(1);
}

// The line-at-a-time reader and the record-at-a-time writer.
using reference_table_io::reference_read;
using reference_table_io::reference_write;

void generate_input(const std::string &path, std::size_t bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot create", path);
    std::mt19937 random(1);
    std::string line;
    for (std::size_t written = 0; written < bytes; written += line.size()) {
        const std::size_t length = random() % 10 == 0 ? random() % kRecordWidth : kRecordWidth;
        line.assign(length, static_cast<char>('A' + random() % 26));
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file);
    }
    if (std::fclose(file) != 0) fail("cannot write", path);
}

double seconds(const std::function<void()> &step) {
    const auto start = Clock::now();
    step();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TableHandle read_into(TableHandle table, const std::string &path, int (*reader)(TableHandle, FILE *)) {
    FILE *stream = std::fopen(path.c_str(), "r");
    if (stream == nullptr) fail("cannot open", path);
    if (reader(table, stream) != kFileDone) fail("cannot read", path);
    std::fclose(stream);
    return table;
}

void write_from(TableHandle table, const std::string &path, const std::function<int(FILE *)> &writer) {
    FILE *stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr) fail("cannot create", path);
    if (writer(stream) != 0 || std::fclose(stream) != 0) fail("cannot write", path);
}

bool same_tables(TableHandle a, TableHandle b) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(a));
    for (int32_t index = 1;; ++index) {
        const void *x = ItGetLine(a, index);
        const void *y = ItGetLine(b, index);
        if (x == nullptr || y == nullptr) return x == y;
        if (std::memcmp(x, y, width) != 0) return false;
    }
}

bool same_files(const std::string &a, const std::string &b) {
    FILE *x = std::fopen(a.c_str(), "rb");
    FILE *y = std::fopen(b.c_str(), "rb");
    static char bx[1 << 16], by[1 << 16];
    bool same = x != nullptr && y != nullptr;
    while (same) {
        const std::size_t nx = std::fread(bx, 1, sizeof bx, x);
        const std::size_t ny = std::fread(by, 1, sizeof by, y);
        same = nx == ny && std::memcmp(bx, by, nx) == 0;
        if (nx == 0) break;
    }
    if (x != nullptr) std::fclose(x);
    if (y != nullptr) std::fclose(y);
    return same;
}

// One step: the line-at-a-time and the block form, alternating which goes
// first.
struct Pair {
    const char *name;
    std::function<void()> line_form;
    std::function<void()> block_form;
    std::vector<double> line_times, block_times;
};

void run_round(Pair &pair, int round) {
    if (round % 2 == 0) {
        pair.line_times.push_back(seconds(pair.line_form));
        pair.block_times.push_back(seconds(pair.block_form));
    } else {
        pair.block_times.push_back(seconds(pair.block_form));
        pair.line_times.push_back(seconds(pair.line_form));
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultMiB;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
    const char *tmp = std::getenv("TMPDIR");
    const std::string dir = argc > 3 ? argv[3] : (tmp != nullptr ? tmp : "/tmp");
    if (mib == 0 || rounds < 1) fail("usage:", "table_files_bench [MIB [ROUNDS [DIR]]]");
    const std::string input = dir + "/table_files_bench.in";
    const std::string line_out = dir + "/table_files_bench.line";
    const std::string block_out = dir + "/table_files_bench.block";
    generate_input(input, mib << 20);

    const auto fresh_table = [] { return ItCreate("T", kRecordWidth, 0, 0); };
    TableHandle line_table = 0, block_table = 0;
    const TableHandle reused_line = fresh_table(), reused_block = fresh_table();
    // Fresh tables are freed outside the timed steps.
    const auto drop = [](TableHandle &table) {
        if (table != 0) nym::table_free(table);
        table = 0;
    };
    std::vector<Pair> pairs;
    pairs.push_back({"read, new table",
                     [&] { line_table = read_into(fresh_table(), input, reference_read); },
                     [&] { block_table = read_into(fresh_table(), input, read_table_file); },
                     {},
                     {}});
    pairs.push_back({"read, reused table",
                     [&] {
                         nym::table_find(reused_line)->clear();
                         read_into(reused_line, input, reference_read);
                     },
                     [&] {
                         nym::table_find(reused_block)->clear();
                         read_into(reused_block, input, read_table_file);
                     },
                     {},
                     {}});
    pairs.push_back(
        {"write (nymcall)",
         [&] { write_from(reused_line, line_out, [&](FILE *s) { return reference_write(s, reused_line); }); },
         [&] {
             write_from(reused_block, block_out, [&](FILE *s) { return write_table_file(s, reused_block); });
         },
         {},
         {}});
    pairs.push_back(
        {"write (nymfiler)",
         [&] { write_from(reused_line, line_out, [&](FILE *s) { return reference_write(s, reused_line); }); },
         [&] {
             write_from(reused_block, block_out, [&](FILE *s) { return write_table_lines(s, reused_block); });
         },
         {},
         {}});

    for (int round = 0; round < rounds; ++round) {
        for (std::size_t step = 0; step < pairs.size(); ++step) {
            run_round(pairs[step], round);
            if (round > 0) continue;
            if (step == 0 && !same_tables(line_table, block_table)) fail("tables differ:", pairs[step].name);
            if (step == 1 && !same_tables(reused_line, reused_block))
                fail("tables differ:", pairs[step].name);
            if (step >= 2 && !same_files(line_out, block_out)) fail("files differ:", pairs[step].name);
        }
        drop(line_table);
        drop(block_table);
    }
    std::remove(input.c_str());
    std::remove(line_out.c_str());
    std::remove(block_out.c_str());

    const double bytes = static_cast<double>(mib << 20);
    std::printf("%zu MiB of 80-byte lines, medians of %d alternating rounds\n", mib, rounds);
    std::printf("%-20s %10s %10s %8s %12s\n", "step", "line s", "block s", "ratio", "block MB/s");
    for (const Pair &pair : pairs) {
        const double line_s = median(pair.line_times), block_s = median(pair.block_times);
        std::printf("%-20s %10.3f %10.3f %8.2f %12.0f\n", pair.name, line_s, block_s, line_s / block_s,
                    bytes / block_s / 1e6);
    }
    return 0;
}
