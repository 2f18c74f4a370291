// After a successful call: every registered table to its stream, then the
// streams flushed and closed, each failure reported once.
#include <cerrno>
#include <cstring>

#include "caller.h"

static const char *output_name(int32_t index) {
    const char *file_name = output_file_names[index - 1];
    return file_name != nullptr ? file_name : "standard output";
}

static bool read_registry_entry(int32_t index, OutputEntry *entry) {
    const void *line = ItGetLine(output_registry, index);
    if (line == nullptr) return false;
    std::memcpy(entry, line, sizeof *entry);
    return true;
}

// Flushes (and, for files, closes) a stream. Buffered data reaches the
// system only here, so a full disk often shows up at this point rather than
// in fwrite. Gives 0, or the system's error number; EIO stands for an error
// that an earlier write left on the stream without a number.
static int finish_stream(FILE *stream) {
    int error = 0;
    if (std::fflush(stream) != 0) {
        error = errno;
    } else if (std::ferror(stream)) {
        error = EIO;
    }
    if (stream != stdout && std::fclose(stream) != 0 && error == 0) error = errno;
    return error;
}

// Writes every entry even when an earlier one failed, and reports each
// failing stream once. Standard output, which several entries may share, is
// finished after all of them.
int write_output_tables() {
    int status = kExitSuccess;
    bool stdout_used = false;
    bool stdout_reported = false;
    OutputEntry entry;
    for (int32_t index = 1; read_registry_entry(index, &entry); ++index) {
        const bool is_stdout = entry.stream == stdout;
        stdout_used = stdout_used || is_stdout;
        bool reported = is_stdout && stdout_reported;
        if (write_table_file(entry.stream, entry.table) != kFileDone) {
            if (!reported) report_file_error(output_name(index), errno);
            reported = true;
            status = kExitFailure;
        }
        if (is_stdout) {
            stdout_reported = reported;
            continue;
        }
        const int error = finish_stream(entry.stream);
        if (error != 0 && !reported) report_file_error(output_name(index), error);
        if (error != 0) status = kExitFailure;
    }
    if (stdout_used) {
        const int error = finish_stream(stdout);
        if (error != 0 && !stdout_reported) report_file_error("standard output", error);
        if (error != 0) status = kExitFailure;
    }
    return status;
}
