// Table files: text lines into tables before the call, tables out as
// fixed-width records after it. Both directions move large blocks through
// the stream, since a stdio call per line costs more than the bytes.
#include <cerrno>
#include <cstring>

#include "caller.h"
#include "line_reader.h"

// Standard input keeps a reader of its own for the whole run: a second r=-
// continues where the first stopped. Every other stream is a file opened
// for one read, which shares the other reader; reusing both buffers saves
// touching fresh memory for each table.
static char standard_input_block[kReadBlockSize];
static char file_block[kReadBlockSize];
static LineReader standard_input_reader;
static LineReader file_reader;

static LineReader *reader_for(FILE *stream) {
    if (stream == stdin) {
        if (standard_input_reader.buffer == nullptr) {
            standard_input_reader = make_line_reader(stdin, standard_input_block);
        }
        return &standard_input_reader;
    }
    if (file_reader.stream != stream) file_reader = make_line_reader(stream, file_block);
    return &file_reader;
}

// Appends one table line per piece read: the text before its first NUL
// byte, without its newline, cut or blank-filled to the width.
int read_table_file(TableHandle table, FILE *stream) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    LineReader *reader = reader_for(stream);
    const char *text = nullptr;
    std::size_t length = 0;
    int result;
    while ((result = next_line_piece(reader, &text, &length)) == kPieceRead) {
        if (length > width) length = width;
        char *line = static_cast<char *>(ItAppLine(table));
        if (line == nullptr) return kFileNoMemory;
        std::memcpy(line, text, length);
        std::memset(line + length, ' ', width - length);
    }
    return result == kPieceReadError ? kFileError : kFileDone;
}

// Records are gathered here and written a block at a time.
static char write_block[kWriteBlockSize];

static bool write_gathered(FILE *stream, std::size_t used) {
    return used == 0 || std::fwrite(write_block, 1, used, stream) == used;
}

// Writes the lines as records of width bytes with nothing between them.
// Stops at the first block that is not written in full, so the lines after
// it are not written to this stream; errno then tells why.
int write_table_file(FILE *stream, TableHandle table) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    std::size_t used = 0;
    for (int64_t index = 1; index <= INT32_MAX; ++index) {
        const void *line = ItGetLine(table, static_cast<int32_t>(index));
        if (line == nullptr) break;
        if (width > kWriteBlockSize - used) {
            if (!write_gathered(stream, used)) return kFileError;
            used = 0;
        }
        if (width > kWriteBlockSize) {
            if (std::fwrite(line, width, 1, stream) != 1) return kFileError;
            continue;
        }
        std::memcpy(write_block + used, line, width);
        used += width;
    }
    return write_gathered(stream, used) ? kFileDone : kFileError;
}
