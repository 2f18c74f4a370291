// Text that may come from a peer, written as one line of a message block:
// nymcall's error block on standard error and nymfiler's last-error block
// on standard output. The fields of the library's last error often carry a
// gateway's, caller's or server's message.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

// Escaped text is gathered in pieces of this size before it is written:
// standard error is unbuffered, and a line should not become one write per
// byte.
constexpr std::size_t kPeerTextPieceSize = 512;

// Adds count bytes (no more than a piece holds) to the piece, writing the
// piece out first when they do not fit.
inline void add_to_peer_text_piece(std::FILE *stream, char *piece, std::size_t *used, const char *bytes,
                                   std::size_t count) {
    if (*used + count > kPeerTextPieceSize) {
        std::fwrite(piece, 1, *used, stream);
        *used = 0;
    }
    std::memcpy(piece + *used, bytes, count);
    *used += count;
}

// One line: its label, then the text up to its first zero byte (never more
// than size bytes), then a line break. A control byte in a peer's text could
// steer the reader's terminal or start a line that looks like part of the
// block, so every byte below 0x20, and 0x7f, is written as \xNN with two
// upper-case hex digits. Every other byte, 0x80 and above included, is
// written as it is.
inline void write_peer_text_line(std::FILE *stream, const char *label, const char *text, std::size_t size) {
    char piece[kPeerTextPieceSize];
    std::size_t used = 0;
    add_to_peer_text_piece(stream, piece, &used, label, std::strlen(label));
    for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
            add_to_peer_text_piece(stream, piece, &used, escape, 4);
        } else {
            add_to_peer_text_piece(stream, piece, &used, &text[i], 1);
        }
    }
    add_to_peer_text_piece(stream, piece, &used, "\n", 1);
    std::fwrite(piece, 1, used, stream);
}
