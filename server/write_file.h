// ZQEL_WRITE_FILE: the one function nymfiler serves. Its handler writes the
// lines of the received table to the named file and sends the table back.
#pragma once

#include <cstdio>

#include "nym.h"

// The name under which the function is installed.
inline constexpr const char *kWriteFileFunctionName = "ZQEL_WRITE_FILE";

// The documentation text installed with the function.
extern const char kWriteFileDocumentation[];

// Line markers put into the abort message, so that a caller's report shows
// which step failed. A failed close gets a marker of its own. These numbers
// are fixed texts that callers and scripts match: keep them as they are.
inline constexpr int kOpenFailureLine = 395;
inline constexpr int kWriteFailureLine = 454;
inline constexpr int kCloseFailureLine = 470;

// The marker of the last failure; 0 until a step fails. Read only on the
// path that has just set it.
extern int error_line;

// The calls that have reached the handler since the last registration.
extern int calls_on_connection;

// Writes every line of table to stream as one record of the table's width.
// Gives 0, or 1 when a record was not written whole (error_line is then set).
int write_table_lines(std::FILE *stream, TableHandle table);
// Opens name for binary writing, or appending when append is 1 (inside the
// base folder, a regular file only, when NYMFILER_BASE_DIR is set), writes
// the table's lines (none when table is 0) and closes it. Aborts the call
// and ends the process when a step fails.
void write_file(ConnectionHandle handle, const char *name, TableHandle table, int append);
// Cuts the trailing blanks of the width-byte name (each becomes a null
// character) and gives the length that is left.
int trim_file_name(char *name, int width);
// Aborts the call and ends the process when the trimmed name (end bytes
// left of width) is empty or holds a NUL byte.
void check_file_name(ConnectionHandle handle, const char *name, int end, int width);

extern "C" {
// FunctionHandler for ZQEL_WRITE_FILE. Gives 0, or the non-zero result of
// NymGetData or NymSendData. Ends the process with status 1 when the file
// cannot be named, opened, written or closed.
int32_t write_file_handler(ConnectionHandle handle) noexcept;
}
