// Table files: text lines into tables before the call, tables out as
// fixed-width records after it. Both directions move large blocks through
// the stream, since a stdio call per line costs more than the bytes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "caller.h"
#include "line_reader.h"

// A reader holds bytes of its stream that have been read but not handed
// out, so a stream read a second time (standard input named twice) must get
// its own reader back. A reader whose stream has ended and who holds nothing
// more can serve any stream, so in a normal run every table is read through
// the first buffer, already touched, rather than fresh memory. Each -T
// option reads at most two streams.
constexpr int kMaxReaders = 2 * kMaxListEntries;
static char first_read_block[kReadBlockSize];
static LineReader readers[kMaxReaders];
static int reader_count = 0;

static bool is_drained(const LineReader &reader) {
    return reader.input_ended && (reader.start == reader.end || reader.read_error != 0);
}

// The reader of stream, or null when there is no memory for one. A stream
// must stay open while its reader holds bytes of it.
static LineReader *reader_for(FILE *stream) {
    LineReader *drained = nullptr;
    for (int index = 0; index < reader_count; ++index) {
        LineReader &reader = readers[index];
        if (reader.stream == stream && !is_drained(reader)) return &reader;
        if (drained == nullptr && is_drained(reader)) drained = &reader;
    }
    // A stream that has ended gives nothing to a fresh reader either.
    if (drained != nullptr) {
        *drained = make_line_reader(stream, drained->buffer);
        return drained;
    }
    if (reader_count == kMaxReaders) return nullptr;
    char *buffer = reader_count == 0 ? first_read_block : static_cast<char *>(std::malloc(kReadBlockSize));
    if (buffer == nullptr) return nullptr;
    readers[reader_count] = make_line_reader(stream, buffer);
    return &readers[reader_count++];
}

// Appends one table line per piece read: the text before its first NUL
// byte, without its newline, cut or blank-filled to the width.
int read_table_file(TableHandle table, FILE *stream) {
    const std::size_t width = static_cast<std::size_t>(ItLeng(table));
    LineReader *reader = reader_for(stream);
    if (reader == nullptr) return kFileNoMemory;
    const char *text = nullptr;
    std::size_t length = 0;
    PieceResult result;
    while ((result = next_line_piece(reader, &text, &length)) == kPieceRead) {
        if (length > width) length = width;
        char *line = static_cast<char *>(ItAppLine(table));
        if (line == nullptr) return kFileNoMemory;
        std::memcpy(line, text, length);
        std::memset(line + length, ' ', width - length);
    }
    return result == kPieceReadError ? kFileError : kFileDone;
}

// Writes the lines as records of the table's width with nothing between
// them (the writer nymfiler uses too).
int write_table_file(FILE *stream, TableHandle table) {
    return write_table_records(stream, table) ? kFileDone : kFileError;
}
