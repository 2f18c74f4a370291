// ZQEL_WRITE_FILE: receives a file name, an append flag and a table, writes
// the table's lines to the file as fixed-width records and sends the table
// back. A call that cannot be carried out is aborted with a message for the
// caller and ends the process with status 1.
#include "write_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_dir.h"
#include "journal.h"

const char kWriteFileDocumentation[] =
    "allows binary files to be written or appended.\n"
    "\n"
    "IMPORTING\n"
    "  FILE           C(256)\n"
    "    file name\n"
    "  APPEND         C(1)                 (Default SPACE)\n"
    "    if APPEND is 'X' the internal table is appended to the file,\n"
    "    else it is written to the file.\n"
    "TABLES\n"
    "  FILEDATA       C(80)\n"
    "    internal table serves as input to the file\n";

namespace {

// The function's interface as declared to the library on every call.
constexpr int kFileNameWidth = 256;
constexpr int kAppendWidth = 1;
constexpr int kFileDataWidth = 80;
constexpr char kAppendRequested = 'X';
constexpr int kAbortMessageSize = 256;
constexpr int kFailureStatus = 1;

// Room for a file name of kFileNameWidth bytes quoted, each byte escaped.
constexpr std::size_t kQuotedNameSize = 4 * kFileNameWidth + 3;

// The journal learns why the process ends: the message the caller gets
// and, when there is one, the file name.
[[noreturn]] void abort_call(ConnectionHandle handle, const char *message, const char *name) {
    if (journal_output()) {
        char quoted[kQuotedNameSize];
        quote_peer_text(quoted, sizeof quoted, name, kFileNameWidth);
        journal_line(kPriorityError, "%s %s failed: %s; the call is aborted and nymfiler ends with status 1",
                     kWriteFileFunctionName, name[0] != '\0' ? quoted : "without a file name", message);
    }
    NymAbort(handle, message);
    std::exit(kFailureStatus);
}

// Aborts with the system's text for error_number and the current marker.
// The "(Line N in nymfiler)" form is fixed text that callers match.
[[noreturn]] void abort_with_system_error(ConnectionHandle handle, int error_number, const char *name) {
    char message[kAbortMessageSize];
    std::snprintf(message, sizeof message, "%s (Line %d in nymfiler)", std::strerror(error_number),
                  error_line);
    abort_call(handle, message, name);
}

// One line for the journal per call carried out: what was done to which
// file, with how many lines and bytes.
void journal_written(const char *name, TableHandle table, int append) {
    if (!journal_output()) return;
    const long lines = table != 0 ? ItCount(table) : 0;
    const long width = table != 0 ? ItLeng(table) : 0;
    char quoted[kQuotedNameSize];
    quote_peer_text(quoted, sizeof quoted, name, kFileNameWidth);
    journal_line(kPriorityInfo, "%s %s %ld %s (%ld bytes) %s %s", kWriteFileFunctionName,
                 append == 1 ? "appended" : "wrote", lines, lines == 1 ? "line" : "lines", lines * width,
                 append == 1 ? "to" : "into", quoted);
}

// "FILE" into name (kFileNameWidth bytes), "APPEND" into append, then the
// end entry. Received values are blank-filled into these buffers.
void fill_parameter_list(ParameterEntry *parameters, char *name, char *append) {
    parameters[0] = ParameterEntry{"FILE", 4, NYM_TYPE_CHAR, kFileNameWidth, name};
    parameters[1] = ParameterEntry{"APPEND", 6, NYM_TYPE_CHAR, kAppendWidth, append};
    parameters[2] = ParameterEntry{};
}

// "FILEDATA", its handle left 0 for NymGetData to fill, then the end entry.
void fill_table_list(TableEntry *tables) {
    tables[0] = TableEntry{"FILEDATA", 8, NYM_TYPE_CHAR, kFileDataWidth, 0, 0, nullptr};
    tables[1] = TableEntry{};
}

// The target as a stream for binary writing or appending: opened as named
// when NYMFILER_BASE_DIR is unset, else inside the base folder, a regular
// file only. Null with errno set when it cannot be opened.
std::FILE *open_target(const char *name, int append) {
    const char *base = std::getenv(kBaseDirVariable);
    if (base == nullptr) return std::fopen(name, append == 1 ? "ab" : "wb");
    return open_in_base_dir(base, name, append, kResolveByKernel);
}

}  // namespace

void write_file(ConnectionHandle handle, const char *name, TableHandle table, int append) {
    std::FILE *stream = open_target(name, append);
    if (stream == nullptr) {
        error_line = kOpenFailureLine;
        abort_with_system_error(handle, errno, name);
    }
    if (table != 0 && write_table_lines(stream, table) != 0) abort_with_system_error(handle, errno, name);
    // Closing writes the records still buffered: a failure here means the
    // file is short, so it is reported like a failed write.
    if (std::fclose(stream) != 0) {
        error_line = kCloseFailureLine;
        abort_with_system_error(handle, errno, name);
    }
    journal_written(name, table, append);
}

namespace {

// True when a NUL byte stands among the first end bytes of the name buffer
// (width bytes) while the buffer holds a received value. The library copies
// a received value into the whole buffer and blank-fills what it does not
// cover; a FILE that was not sent leaves the buffer as the handler set it,
// all null characters. So a buffer of null characters alone (end == width)
// is no value at all, and any other buffer is what arrived: a NUL byte in
// it is part of the name the caller sent, and opening the name would use
// only the part before it.
bool name_holds_nul(const char *name, int end, int width) {
    if (std::memchr(name, '\0', static_cast<std::size_t>(end)) == nullptr) return false;
    if (end < width) return true;
    for (int position = 0; position < width; ++position) {
        if (name[position] != '\0') return true;
    }
    return false;
}

}  // namespace

int trim_file_name(char *name, int width) {
    // Received values are blank-filled: only trailing blanks are cut, a
    // null character ends the walk like any other non-blank.
    int end = width;
    while (end > 0 && name[end - 1] == ' ') {
        --end;
        name[end] = '\0';
    }
    return end;
}

void check_file_name(ConnectionHandle handle, const char *name, int end, int width) {
    if (name_holds_nul(name, end, width)) abort_call(handle, "file name contains a NUL byte", name);
    if (name[0] == '\0') abort_call(handle, "no filename given", name);
}

int calls_on_connection = 0;

extern "C" int32_t write_file_handler(ConnectionHandle handle) noexcept {
    ++calls_on_connection;
    // One more byte than the field holds, so a name of full width stays terminated.
    char name[kFileNameWidth + 1];
    char append_character = '\0';
    std::memset(name, 0, sizeof name);
    ParameterEntry parameters[3];
    TableEntry tables[2];
    fill_parameter_list(parameters, name, &append_character);
    fill_table_list(tables);

    const int32_t received = NymGetData(handle, parameters, tables);
    if (received != 0) return received;
    const int append = append_character == kAppendRequested ? 1 : 0;
    const int name_end = trim_file_name(name, kFileNameWidth);
    check_file_name(handle, name, name_end, kFileNameWidth);
    write_file(handle, name, tables[0].handle, append);

    // The reply carries no parameters and the received table unchanged.
    parameters[0].name = nullptr;
    return NymSendData(handle, parameters, tables);
}
