// Large reads with memchr in place of fgets, which costs a call and a copy
// per line; the pieces come out the same.
#include "line_reader.h"

#include <cerrno>
#include <cstring>

#include "caller.h"

// fgets with a buffer of kLineBufferSize bytes reads at most this many.
constexpr std::size_t kMaxPiece = kLineBufferSize - 1;
static_assert(kReadBlockSize > kMaxPiece, "a block must hold a whole piece");

LineReader make_line_reader(std::FILE *stream, char *buffer) {
    return LineReader{stream, buffer, 0, 0, 0, false, 0};
}

// Text files rarely hold NUL bytes: one search per block and per NUL found
// spares a search per piece.
static void find_first_nul(LineReader *reader) {
    const char *begin = reader->buffer + reader->start;
    const char *nul = static_cast<const char *>(std::memchr(begin, '\0', reader->end - reader->start));
    reader->first_nul = nul != nullptr ? static_cast<std::size_t>(nul - reader->buffer) : reader->end;
}

// Moves the unread bytes (less than one piece) to the front and fills the
// rest of the buffer. A short read means the end of the input or an error;
// either way the stream has nothing more to give.
static void refill(LineReader *reader) {
    const std::size_t kept = reader->end - reader->start;
    std::memmove(reader->buffer, reader->buffer + reader->start, kept);
    reader->start = 0;
    reader->end = kept;
    const std::size_t wanted = kReadBlockSize - kept;
    const std::size_t got = std::fread(reader->buffer + kept, 1, wanted, reader->stream);
    reader->end += got;
    if (got < wanted) {
        reader->input_ended = true;
        if (std::ferror(reader->stream)) reader->read_error = errno != 0 ? errno : EIO;
    }
    find_first_nul(reader);
}

// The bytes of the piece at the reader's start before its first NUL, less
// the newline that ends them.
static std::size_t text_length(const LineReader *reader, std::size_t size) {
    std::size_t length = size;
    if (reader->first_nul < reader->start + size) length = reader->first_nul - reader->start;
    if (length > 0 && reader->buffer[reader->start + length - 1] == '\n') --length;
    return length;
}

// Size of the piece at the reader's start, or 0 when more bytes must be
// read first (or none are left).
static std::size_t piece_size(const LineReader *reader) {
    const std::size_t available = reader->end - reader->start;
    const char *begin = reader->buffer + reader->start;
    const std::size_t scanned = available < kMaxPiece ? available : kMaxPiece;
    const char *newline = static_cast<const char *>(std::memchr(begin, '\n', scanned));
    if (newline != nullptr) return static_cast<std::size_t>(newline - begin) + 1;
    if (available >= kMaxPiece) return kMaxPiece;
    // fgets drops the piece it was reading when the read fails.
    if (reader->input_ended && reader->read_error == 0) return available;
    return 0;
}

PieceResult next_line_piece(LineReader *reader, const char **text, std::size_t *length) {
    std::size_t size = piece_size(reader);
    if (size == 0 && !reader->input_ended) {
        refill(reader);
        size = piece_size(reader);
    }
    if (size == 0) {
        if (reader->read_error == 0) return kPieceEnd;
        errno = reader->read_error;
        return kPieceReadError;
    }
    *text = reader->buffer + reader->start;
    *length = text_length(reader, size);
    reader->start += size;
    if (reader->first_nul < reader->start) find_first_nul(reader);
    return kPieceRead;
}
