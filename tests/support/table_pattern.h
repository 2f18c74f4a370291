// Table contents that say where each byte belongs: every byte is a function
// of the table's place in its list, its offset in the table and a salt (one
// for a call's tables, another for the reply's), so a chunk that arrives
// under another table's index, at another offset or from the other side of
// the call is told apart from the bytes that belong there. Some tables hold
// text that packs (lz4 and zstd save more than the eighth a packed chunk
// must), the others bytes that do not, so a packed message mixes packed and
// plain chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace table_pattern {

struct Shape {
    std::uint32_t width;
    std::uint32_t lines;
};

// Small tables of several shapes, taken in turn: narrow and wide lines, an
// empty table, one line.
inline Shape small_shape(std::size_t table) {
    constexpr Shape kShapes[] = {{3, 3}, {1, 1}, {80, 12}, {7, 0}, {250, 4}, {12, 9}, {3, 1}};
    return kShapes[table % std::size(kShapes)];
}

inline bool packs(std::size_t table) {
    return table % 5 != 0;
}

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// The byte at offset `at` of table `table`.
inline char byte_at(std::size_t table, std::uint64_t at, unsigned salt) {
    if (packs(table)) {
        // 16-byte blocks "S:TTTTT:BBBBBBB|": the salt, the table, the block.
        const std::uint64_t block = at / 16;
        const std::size_t i = static_cast<std::size_t>(at % 16);
        if (i == 0) return static_cast<char>('a' + salt % 26);
        if (i == 1 || i == 7) return ':';
        if (i == 15) return '|';
        std::uint64_t value = i < 7 ? table : block;
        const std::size_t last = i < 7 ? 6 : 14;
        for (std::size_t d = i; d < last; ++d) value /= 10;
        return static_cast<char>('0' + value % 10);
    }
    const std::uint64_t word = mix((std::uint64_t{salt} << 56) ^ (std::uint64_t{table} << 36) ^ (at / 8));
    return static_cast<char>(word >> (8 * (at % 8)));
}

// Line `line` (from 0) of a table of width: width bytes.
inline void fill_line(char *out, std::size_t table, std::uint32_t width, std::uint64_t line, unsigned salt) {
    const std::uint64_t first = line * width;
    for (std::uint32_t i = 0; i < width; ++i) out[i] = byte_at(table, first + i, salt);
}

// Where bytes (the table's lines, read back) first differ from the pattern:
// empty when they match.
inline std::string first_difference(const std::string &bytes, std::size_t table, const Shape &shape,
                                    unsigned salt) {
    const std::uint64_t expected = std::uint64_t{shape.width} * shape.lines;
    if (bytes.size() != expected) {
        return "table " + std::to_string(table) + " has " + std::to_string(bytes.size()) + " bytes, not " +
               std::to_string(expected);
    }
    for (std::uint64_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != byte_at(table, at, salt)) {
            return "table " + std::to_string(table) + " differs at byte " + std::to_string(at) + " (line " +
                   std::to_string(at / shape.width) + ")";
        }
    }
    return {};
}

}  // namespace table_pattern
