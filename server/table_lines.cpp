// The records of a received table into the open file. They are gathered
// into one large block and written a block at a time: a stdio call per
// record costs about three times as much as the bytes themselves.
#include <cstring>

#include "write_file.h"

int error_line = 0;

namespace {

// Largest block handed to the stream in one write.
constexpr std::size_t write_block_size = std::size_t{1} << 20;

// Kept for the process's lifetime: memory already touched is cheaper to
// fill again than fresh pages for every call.
char write_block[write_block_size];

bool write_gathered(std::FILE *stream, std::size_t used) {
    return used == 0 || std::fwrite(write_block, 1, used, stream) == used;
}

int record_not_written() {
    error_line = write_failure_line;
    return 1;
}

}  // namespace

int write_table_lines(std::FILE *stream, TableHandle table) {
    const int32_t table_width = ItLeng(table);
    if (table_width <= 0) return 0;  // lines without bytes add nothing to the file
    const std::size_t width = static_cast<std::size_t>(table_width);
    std::size_t used = 0;
    for (int32_t number = 1;; ++number) {
        const void *line = ItGetLine(table, number);
        if (line == nullptr) break;
        if (width > write_block_size - used) {
            if (!write_gathered(stream, used)) return record_not_written();
            used = 0;
        }
        if (width > write_block_size) {
            if (std::fwrite(line, width, 1, stream) != 1) return record_not_written();
            continue;
        }
        std::memcpy(write_block + used, line, width);
        used += width;
        if (number == INT32_MAX) break;
    }
    return write_gathered(stream, used) ? 0 : record_not_written();
}
