#include "journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The last-error key of a connection that its peer closed, or ended with
// the gateway's "stopping".
const char kClosedKey[] = "NYM_ERROR_CLOSED";

// A line of the journal's form: the longest text a line is given room for.
constexpr std::size_t kJournalLineSize = 1024;

bool journal_form = false;

// One decimal number of JOURNAL_STREAM, digits only, up to end. Gives
// false for anything else (a sign, blanks, a number out of range).
bool parse_stream_number(const char *text, const char *end, unsigned long long *value) {
    if (text == end || *text < '0' || *text > '9') return false;
    char *stop = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text, &stop, 10);
    if (errno != 0 || stop != end) return false;
    *value = number;
    return true;
}

}  // namespace

bool stdout_is_journal(const char *journal_stream) {
    if (journal_stream == nullptr) return false;
    const char *colon = std::strchr(journal_stream, ':');
    if (colon == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!parse_stream_number(journal_stream, colon, &device)) return false;
    if (!parse_stream_number(colon + 1, colon + 1 + std::strlen(colon + 1), &inode)) return false;
    struct stat status;
    if (::fstat(1, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

void set_journal_output(bool on) {
    journal_form = on;
}

bool journal_output() {
    return journal_form;
}

const char *line_prefix(int priority) {
    if (!journal_form) return "";
    switch (priority) {
        case kPriorityError:
            return "<3>";
        case kPriorityWarning:
            return "<4>";
        case kPriorityDebug:
            return "<7>";
        default:
            return "<6>";
    }
}

void journal_line(int priority, const char *format, ...) {
    if (!journal_form) return;
    char text[kJournalLineSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // One write per line, so that the journal reads it whole.
    std::printf("%s%s\n", line_prefix(priority), text);
}

void quote_peer_text(char *out, std::size_t size, const char *text, std::size_t length) {
    // Room is kept for the closing quote and the terminator.
    std::size_t used = 0;
    if (size < 3) {
        out[0] = '\0';
        return;
    }
    out[used++] = '"';
    for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool escaped = byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\';
        const std::size_t needed = escaped ? 4 : 1;
        if (used + needed + 2 > size) break;
        if (escaped) {
            std::snprintf(out + used, 5, "\\x%02X", static_cast<unsigned>(byte));
        } else {
            out[used] = static_cast<char>(byte);
        }
        used += needed;
    }
    out[used++] = '"';
    out[used] = '\0';
}

int connection_end_priority(const ErrorInfo &info, int calls) {
    if (std::strncmp(info.key, kClosedKey, sizeof info.key) != 0) return kPriorityWarning;
    return calls > 0 ? kPriorityDebug : kPriorityInfo;
}
