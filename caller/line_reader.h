// Text lines of a stream in exactly the pieces that reading with fgets into
// a kLineBufferSize buffer gives, but read in large blocks: a piece of at
// most kLineBufferSize - 1 bytes that ends after the first newline, at the
// end of the input, or when it is full.
#pragma once

#include <cstddef>
#include <cstdio>

// Bytes asked of the stream in one read.
constexpr std::size_t kReadBlockSize = std::size_t{1} << 20;

// Results of next_line_piece.
enum PieceResult {
    kPieceRead,       // a piece was handed out
    kPieceEnd,        // the input has ended
    kPieceReadError,  // the stream failed
};

// The bytes read from stream and not yet handed out are buffer[start, end).
// A reader belongs to one stream for as long as it lives, so that a second
// read of the same stream (standard input twice) continues with the bytes
// the first one left in the buffer.
struct LineReader {
    std::FILE *stream;
    char *buffer;  // kReadBlockSize bytes
    std::size_t start;
    std::size_t end;
    std::size_t first_nul;  // the first NUL byte at or after start, or end
    bool input_ended;       // the stream gives no more bytes
    int read_error;         // errno of a failed read, 0 when none failed
};

// A reader of stream over buffer (kReadBlockSize bytes), with nothing read.
LineReader make_line_reader(std::FILE *stream, char *buffer);

// The next piece: text is its first byte and length the number of bytes
// before its first NUL byte, less a newline that ends them. The text stays
// valid until the next call. kPieceEnd when the input has ended;
// kPieceReadError when the stream failed (errno is then the reader's
// read_error), after the complete pieces read before the failure.
PieceResult next_line_piece(LineReader *reader, const char **text, std::size_t *length);
