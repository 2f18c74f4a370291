// Throughput of internal tables beside memcpy of the same bytes.
//
//   tables_bench [LINES [WIDTH...]]     default: 10000000 lines, widths 8 and 80
//
// For each width: appending LINES lines with ItAppLine and filling each with
// memcpy, against memcpy of each line into one contiguous buffer; then
// walking the table with ItGetLine and copying each line out, against the
// same copies out of the contiguous buffer. The append is measured again into
// storage already touched (a cleared table, a written buffer), which leaves
// out the page faults of fresh memory. Each figure is the best of a
// few rounds, in bytes of line data per second.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nym.h"
#include "tables.h"

namespace {

constexpr int kRounds = 3;
constexpr std::size_t kDefaultLines = 10'000'000;
constexpr std::int32_t kDefaultWidths[] = {8, 80};

using Clock = std::chrono::steady_clock;

// Keeps the copies from being optimised away.
volatile unsigned g_sink;

struct Figures {
    double append_table = 0, append_memcpy = 0, walk_table = 0, walk_memcpy = 0;
    double reappend_table = 0, rewrite_memcpy = 0;  // into memory already touched
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double best_rate(double bytes, double seconds, double best) {
    const double rate = bytes / seconds;
    return rate > best ? rate : best;
}

// One round of the contiguous reference: fresh memory, as the table has.
void reference_round(std::size_t lines, std::size_t width, const char *source, char *line_out, Figures &f) {
    const double bytes = static_cast<double>(lines * width);
    char *buffer = static_cast<char *>(std::malloc(lines * width));
    if (buffer == nullptr) {
        std::fprintf(stderr, "no memory for %zu bytes\n", lines * width);
        std::exit(1);
    }
    auto start = Clock::now();
    for (std::size_t n = 0; n < lines; ++n) std::memcpy(buffer + n * width, source, width);
    f.append_memcpy = best_rate(bytes, seconds_since(start), f.append_memcpy);
    start = Clock::now();
    for (std::size_t n = 0; n < lines; ++n) std::memcpy(buffer + n * width, source + 1, width);
    f.rewrite_memcpy = best_rate(bytes, seconds_since(start), f.rewrite_memcpy);
    unsigned check = 0;
    start = Clock::now();
    for (std::size_t n = 0; n < lines; ++n) {
        std::memcpy(line_out, buffer + n * width, width);
        check += static_cast<unsigned char>(line_out[0]);
    }
    f.walk_memcpy = best_rate(bytes, seconds_since(start), f.walk_memcpy);
    g_sink = g_sink + check;
    std::free(buffer);
}

void table_round(std::size_t lines, std::int32_t width, const char *source, char *line_out, Figures &f) {
    const std::size_t w = static_cast<std::size_t>(width);
    const double bytes = static_cast<double>(lines * w);
    const TableHandle table = ItCreate("BENCH", width, 0, 0);
    auto start = Clock::now();
    for (std::size_t n = 0; n < lines; ++n) {
        void *line = ItAppLine(table);
        if (line == nullptr) {
            std::fprintf(stderr, "no memory after %zu lines\n", n);
            std::exit(1);
        }
        std::memcpy(line, source, w);
    }
    f.append_table = best_rate(bytes, seconds_since(start), f.append_table);
    unsigned check = 0;
    start = Clock::now();
    for (std::int32_t n = 1;; ++n) {
        const void *line = ItGetLine(table, n);
        if (line == nullptr) break;
        std::memcpy(line_out, line, w);
        check += static_cast<unsigned char>(line_out[0]);
    }
    f.walk_table = best_rate(bytes, seconds_since(start), f.walk_table);
    g_sink = g_sink + check;
    // Again into the same chunks: the table's own cost without page faults.
    nym::table_find(table)->clear();
    start = Clock::now();
    for (std::size_t n = 0; n < lines; ++n) std::memcpy(ItAppLine(table), source + 1, w);
    f.reappend_table = best_rate(bytes, seconds_since(start), f.reappend_table);
    nym::table_free(table);
}

void print_row(std::int32_t width, std::size_t lines, const char *what, double rate) {
    std::printf("%6d %10zu  %-22s %10.0f MB/s %8.2f ns/line\n", width, lines, what, rate / 1e6,
                1e9 * static_cast<double>(width) / rate);
}

bool parse_count(const char *text, std::size_t &out) {
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > INT32_MAX) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::size_t lines = kDefaultLines;
    std::vector<std::int32_t> widths(std::begin(kDefaultWidths), std::end(kDefaultWidths));
    if (argc > 1 && !parse_count(argv[1], lines)) {
        std::fprintf(stderr, "usage: tables_bench [LINES [WIDTH...]]\n");
        return 2;
    }
    if (argc > 2) widths.clear();
    for (int i = 2; i < argc; ++i) {
        std::size_t width = 0;
        if (!parse_count(argv[i], width) || width > 65536) {
            std::fprintf(stderr, "bad width %s\n", argv[i]);
            return 2;
        }
        widths.push_back(static_cast<std::int32_t>(width));
    }
    std::printf(" width      lines  operation              throughput    per line\n");
    for (std::int32_t width : widths) {
        // One byte longer, so that a second pass can copy other bytes.
        const std::string source(static_cast<std::size_t>(width) + 1, 'x');
        std::string line_out(static_cast<std::size_t>(width), ' ');
        Figures f;
        for (int round = 0; round < kRounds; ++round) {
            table_round(lines, width, source.data(), line_out.data(), f);
            reference_round(lines, static_cast<std::size_t>(width), source.data(), line_out.data(), f);
        }
        print_row(width, lines, "ItAppLine + memcpy", f.append_table);
        print_row(width, lines, "memcpy into buffer", f.append_memcpy);
        print_row(width, lines, "ItAppLine, reused", f.reappend_table);
        print_row(width, lines, "memcpy, reused buffer", f.rewrite_memcpy);
        print_row(width, lines, "ItGetLine + memcpy", f.walk_table);
        print_row(width, lines, "memcpy out of buffer", f.walk_memcpy);
    }
    return 0;
}
