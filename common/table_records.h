// The record writer of nymcall and nymfiler: every line of an internal table
// to a stream as one record of the table's width, with nothing between the
// records. The records are gathered into one large block and written a
// block at a time, since a stdio call per record costs about three times as
// much as the bytes themselves.
//
// Kept in this header so that each program, and every test or benchmark
// that builds a program's table sources, gets the writer with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nym.h"

// Records are handed to the stream in blocks of at most this many bytes. A
// record wider than a block is written on its own.
constexpr std::size_t kWriteBlockSize = std::size_t{1} << 20;

// The block, kept for the process's lifetime: memory already touched is
// cheaper to fill again than fresh pages for every table.
inline char table_record_block[kWriteBlockSize];

inline bool write_record_block(std::FILE *stream, std::size_t used) {
    return used == 0 || std::fwrite(table_record_block, 1, used, stream) == used;
}

// True when every line of table went to stream. Stops at the first block
// or record that is not written whole, so the lines after it are not
// written; errno then tells why. A table whose lines have no bytes (or an
// unknown table, whose width is 0) writes nothing.
inline bool write_table_records(std::FILE *stream, TableHandle table) {
    const int32_t table_width = ItLeng(table);
    if (table_width <= 0) return true;
    const std::size_t width = static_cast<std::size_t>(table_width);
    std::size_t used = 0;
    for (int32_t number = 1;; ++number) {
        const void *line = ItGetLine(table, number);
        if (line == nullptr) break;
        if (width > kWriteBlockSize - used) {
            if (!write_record_block(stream, used)) return false;
            used = 0;
        }
        if (width > kWriteBlockSize) {
            if (std::fwrite(line, width, 1, stream) != 1) return false;
        } else {
            std::memcpy(table_record_block + used, line, width);
            used += width;
        }
        if (number == INT32_MAX) break;
    }
    return write_record_block(stream, used);
}
