// The reference reader and writer of table files, one line or record at a
// time with plain stdio: fgets into a buffer of kLineBufferSize bytes and
// one fwrite per record. The block code of nymcall (read_table_file,
// write_table_file) and of nymfiler (write_table_lines) must give the same
// tables, bytes and results; the table-file tests and the table-files
// benchmark compare it with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nym.h"

namespace reference_table_io {

// Results, with the numbers of nymcall's FileResult; nymfiler's writer
// gives 0 or 1 as well.
inline constexpr int kDone = 0;          // every line read or written
inline constexpr int kStreamFailed = 1;  // the stream failed; errno tells why
inline constexpr int kNoMemory = 2;      // no memory for a line

// The size of the reader's buffer: a line is taken in pieces of at most
// kLineBufferSize - 1 characters.
inline constexpr std::size_t kLineBufferSize = 4000;

// Appends one line to table per piece that fgets gives, without its
// newline, cut or padded with blanks to the table's width.
inline int reference_read(TableHandle table, std::FILE *stream) {
    static char buffer[kLineBufferSize];
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
        std::size_t length = std::strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n') --length;
        if (length > width) length = width;
        char *line = static_cast<char *>(ItAppLine(table));
        if (line == nullptr) return kNoMemory;
        std::memcpy(line, buffer, length);
        std::memset(line + length, ' ', width - length);
    }
    return std::ferror(stream) ? kStreamFailed : kDone;
}

// Writes every line of table as one record of its width, one fwrite each.
inline int reference_write(std::FILE *stream, TableHandle table) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    for (int32_t number = 1;; ++number) {
        const void *line = ItGetLine(table, number);
        if (line == nullptr) return kDone;
        if (std::fwrite(line, width, 1, stream) != 1) return kStreamFailed;
    }
}

}  // namespace reference_table_io
