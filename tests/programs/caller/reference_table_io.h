// The table-file reader and writer as nymcall had them before block I/O:
// fgets line by line and one fwrite per record. Tests and the table-files
// benchmark compare the current code with these.
#pragma once

#include <cstdio>
#include <cstring>

#include "caller.h"

namespace reference_table_io {

// The former reader: fgets into a buffer of kLineBufferSize bytes.
inline int reference_read(TableHandle table, FILE *stream) {
    static char buffer[kLineBufferSize];
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
        std::size_t length = std::strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n') --length;
        if (length > width) length = width;
        char *line = static_cast<char *>(ItAppLine(table));
        if (line == nullptr) return kFileNoMemory;
        std::memcpy(line, buffer, length);
        std::memset(line + length, ' ', width - length);
    }
    return std::ferror(stream) ? kFileError : kFileDone;
}

// The former writer: one item of width bytes per fwrite.
inline int reference_write(FILE *stream, TableHandle table) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    for (int32_t index = 1;; ++index) {
        const void *line = ItGetLine(table, index);
        if (line == nullptr) return kFileDone;
        if (std::fwrite(line, width, 1, stream) != 1) return kFileError;
    }
}

}  // namespace reference_table_io
