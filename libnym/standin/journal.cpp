/*
 * Builds the text of journal entries and appends it to a file whose path comes from the
 * environment. An entry for a call starts with call_line, takes its lists from the two list
 * functions and goes to journal_write as one string. The descriptor is opened on the first write
 * and kept in a static for the rest of the process.
 */
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "setup.h"
#include "tables.h"
#include "text.h"

namespace nym::standin {
namespace {

constexpr const char *kJournalVariable = "NYM_STANDIN_JOURNAL";
// Differs from kNoJournal, so that an unset variable is looked up once and then remembered as "no
// journal".
constexpr int kNotOpened = -2;
constexpr int kNoJournal = -1;

int journal_fd() {
    static int fd = kNotOpened;
    if (fd != kNotOpened) return fd;
    const char *path = std::getenv(kJournalVariable);
    if (path == nullptr || *path == '\0') return fd = kNoJournal;
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        std::fprintf(stderr, "journal error: %s: %s\n", path, reason.c_str());
        std::exit(kSetupErrorStatus);
    }
    return fd;
}

std::string number(std::int64_t n) {
    return std::to_string(n);
}

std::string entry_head(std::string_view kind, const char *name, std::int32_t name_length, std::int32_t type) {
    std::string line = "  ";
    line += kind;
    line += " name=" + quote_or_null(name) + " name_length=" + number(name_length) + " type=" + number(type);
    return line;
}

std::string value_text(const ParameterEntry &e) {
    if (e.value == nullptr) return "null";
    // A negative length would become a huge size in the cast below, so it is shown as an empty
    // text.
    if (e.value_length < 1) return "\"\"";
    // Read by its length and not up to a NUL, so the blank padding shows in the journal.
    return quote(std::string_view(e.value, static_cast<std::size_t>(e.value_length)));
}

void append_lines(std::string &entry, const Table &table) {
    const std::size_t width = static_cast<std::size_t>(table.width());
    // Lines lie end to end in a run, with no separator: at width 10, the line with index 2 starts
    // at byte 20.
    table.for_each_run([&](const char *data, std::size_t lines) {
        for (std::size_t i = 0; i < lines; ++i)
            entry += "    line " + quote(std::string_view(data + i * width, width)) + "\n";
    });
}

}  // namespace

void journal_write(std::string_view entry) {
    const int fd = journal_fd();
    if (fd < 0) return;
    while (!entry.empty()) {
        const ssize_t n = ::write(fd, entry.data(), entry.size());
        // A signal came before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the rest; the test will show it
        // A short write leaves the rest for another round: 60 of 100 bytes written leaves 40.
        entry.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string call_line(std::string head, std::int32_t result) {
    head += " -> " + number(result) + "\n";
    return head;
}

void append_parameter_list(std::string &entry, std::string_view kind, const ParameterEntry *list,
                           bool with_value) {
    for (const ParameterEntry *e = list; e != nullptr && e->name != nullptr; ++e) {
        entry += entry_head(kind, e->name, e->name_length, e->type);
        entry += " value_length=" + number(e->value_length);
        if (with_value) entry += " value=" + value_text(*e);
        entry += "\n";
    }
}

void append_table_list(std::string &entry, const TableEntry *list) {
    for (const TableEntry *e = list; e != nullptr && e->name != nullptr; ++e) {
        entry += entry_head("table", e->name, e->name_length, e->type);
        entry += " width=" + number(e->width) + " handle=" + number(e->handle) + " mode=" + number(e->mode);
        const Table *table = table_find(e->handle);
        // "none" marks a handle without a table; an empty table shows lines=0 instead.
        if (table == nullptr) {
            entry += " lines=none\n";
            continue;
        }
        entry += " lines=" + number(static_cast<std::int64_t>(table->size())) + "\n";
        append_lines(entry, *table);
    }
}

}  // namespace nym::standin
