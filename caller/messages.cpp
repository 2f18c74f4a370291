// The caller's messages on standard error, each written from this one place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "caller.h"

namespace {

// Escaped text is gathered in pieces of this size before it is written:
// standard error is unbuffered, and a line should not become one write per
// byte.
constexpr std::size_t kBlockPieceSize = 512;

// Adds count bytes (no more than a piece holds) to the piece, writing the
// piece out first when they do not fit.
void add_to_piece(char *piece, std::size_t *used, const char *bytes, std::size_t count) {
    if (*used + count > kBlockPieceSize) {
        std::fwrite(piece, 1, *used, stderr);
        *used = 0;
    }
    std::memcpy(piece + *used, bytes, count);
    *used += count;
}

// One line of the block: its label, then the text up to its first zero
// byte (never more than size bytes), then a line break. The text may come
// from the other side of the call, and a control byte in it could steer the
// reader's terminal or start a line that looks like part of the block, so
// every byte below 0x20, and 0x7f, is written as \xNN with two upper-case
// hex digits. Every other byte, 0x80 and above included, is written as it
// is.
void write_block_line(const char *label, const char *text, std::size_t size) {
    char piece[kBlockPieceSize];
    std::size_t used = 0;
    add_to_piece(piece, &used, label, std::strlen(label));
    for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
            add_to_piece(piece, &used, escape, 4);
        } else {
            add_to_piece(piece, &used, &text[i], 1);
        }
    }
    add_to_piece(piece, &used, "\n", 1);
    std::fwrite(piece, 1, used, stderr);
}

}  // namespace

// The error report: the library's last error as a fixed six-line block.
// Installed as the library's error handler and called by the driver; it
// never ends the process. Each field is printed up to its first zero byte
// and never beyond its own size. The operation text (often an exception
// name raised by the called function) and the fields may come from the
// peer, so their control bytes are escaped.
extern "C" void report_error(const char *text) {
    ErrorInfo info;
    std::memset(&info, 0, sizeof info);
    NymLastError(&info);
    write_block_line("NYM error : operation/code ", text != nullptr ? text : "", SIZE_MAX);
    std::fprintf(stderr, "Error info :\n");
    write_block_line("key     : ", info.key, sizeof info.key);
    write_block_line("status  : ", info.status, sizeof info.status);
    write_block_line("message : ", info.message, sizeof info.message);
    write_block_line("internal: ", info.internal, sizeof info.internal);
    NymClose(0);
}

void exit_format_error(const char *value) {
    std::fprintf(stderr, "format error : %s\n", value);
    print_caller_usage();
    std::exit(kExitFailure);
}

void exit_no_memory() {
    std::fprintf(stderr, "no memory.\n");
    std::exit(kExitFailure);
}

void report_file_error(const char *file_name, int error_number) {
    if (file_name[0] == '\0') {
        std::fprintf(stderr, "%s\n", std::strerror(error_number));
    } else {
        std::fprintf(stderr, "%s: %s\n", file_name, std::strerror(error_number));
    }
}

void exit_file_error(const char *file_name, int error_number) {
    report_file_error(file_name, error_number);
    std::exit(kExitFailure);
}
