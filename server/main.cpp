// nymfiler: registers with the gateway through libnym32, installs
// ZQEL_WRITE_FILE, serves calls until the connection ends, reports the
// library's last error and registers again, for ever. Every message goes to
// standard output; when that is the journal, each line carries its
// priority (journal.h).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "journal.h"
#include "nym.h"
#include "nym_version.h"
#include "peer_text.h"
#include "sleep.h"
#include "write_file.h"

namespace {

// Wait between registration attempts: one minute.
constexpr int kRetryDelayMilliseconds = 60000;
constexpr int kFailureStatus = 1;

// Handed to the library once; the library may keep its address.
LibraryEnvironment library_environment{};

}  // namespace

// The library calls this when it cannot go on: the process ends at once,
// printing nothing of the fixed texts (the normal exit still flushes the
// streams). The journal is told why.
extern "C" void library_error_handler(const char *text) noexcept {
    if (journal_output()) {
        ErrorInfo info;
        NymLastError(&info);
        char operation[64];
        char message[sizeof info.message * 4 + 3];
        quote_peer_text(operation, sizeof operation, text != nullptr ? text : "", sizeof operation);
        quote_peer_text(message, sizeof message, info.message, sizeof info.message);
        journal_line(kPriorityError, "nymfiler ends with status 1: the library failed in %s: %s", operation,
                     message);
    }
    std::exit(kFailureStatus);
}

// The labels of the block are fixed text: scripts read the fields by them.
// In the journal's form each line carries the priority.
void print_last_error(int priority) {
    ErrorInfo info;  // NymLastError terminates every field
    NymLastError(&info);
    const char *prefix = line_prefix(priority);
    char label[16];
    std::printf("%sLast Error:\n", prefix);
    std::snprintf(label, sizeof label, "%s  Key:", prefix);
    write_peer_text_line(stdout, label, info.key, sizeof info.key);
    std::snprintf(label, sizeof label, "%s  Status:", prefix);
    write_peer_text_line(stdout, label, info.status, sizeof info.status);
    std::snprintf(label, sizeof label, "%s  Message:", prefix);
    write_peer_text_line(stdout, label, info.message, sizeof info.message);
    std::snprintf(label, sizeof label, "%s  Intstat:", prefix);
    write_peer_text_line(stdout, label, info.internal, sizeof info.internal);
}

int install_functions(ConnectionHandle) {
    return NymInstallFunction(kWriteFileFunctionName, write_file_handler, kWriteFileDocumentation);
}

// One registration: accept (retried once a minute while refused), install,
// dispatch until the connection ends, close. The lines printed and the
// abort text are fixed text that scripts and callers match.
void serve_connection(char **argv) {
    ConnectionHandle handle = NymAccept(argv);
    while (handle == 0) {
        const char *prefix = line_prefix(kPriorityError);
        std::printf("%sNymAccept failed.\n", prefix);
        print_last_error(kPriorityError);
        std::printf("%sWaiting one minute before retrying.\n", prefix);
        sleep_milliseconds(kRetryDelayMilliseconds);
        handle = NymAccept(argv);
    }
    calls_on_connection = 0;
    if (install_functions(handle) != 0) {
        journal_line(kPriorityError, "nymfiler ends with status 1: installing %s was refused",
                     kWriteFileFunctionName);
        NymAbort(handle, "Initialization error");
        std::exit(kFailureStatus);
    }
    while (NymDispatch(handle) == 0) {
    }
    NymClose(handle);
}

// The usage text is fixed: scripts match it, so its words stay as they are.
// The example gateway host uses a domain reserved for examples.
void print_usage() {
    std::printf("\n");
    std::printf("Syntax for start and run in register mode:\n");
    std::printf(" \n");
    std::printf("  nymfiler [options]\n");
    std::printf(" \n");
    std::printf("  with\n");
    std::printf("  options = -D<destination with type 'R' in zolnym.ini>\n");
    std::printf("          = -t             NYM-Trace on\n");
    std::printf("  or\n");
    std::printf("  options = -a<Program ID> e.g. <own host name>.nymfiler\n");
    std::printf("          = -g<ZOL gateway host name>        e.g.  gwhost.example.com\n");
    std::printf("          = -x<ZOL gateway service>          e.g. zolgw00\n");
    std::printf("          = -t             NYM-Trace on\n");
    std::printf(" \n");
}

// "nymfiler VERSION" and "libnym32 VERSION": this program's version and
// that of the library it has loaded, which may have been updated apart.
void print_version() {
    std::printf("nymfiler %s\nlibnym32 %s\n", NYM_VERSION, NymVersion());
}

// The priority of the restart lines, from the last error of the connection
// that has just ended.
int restart_priority() {
    ErrorInfo info;
    NymLastError(&info);
    return connection_end_priority(info, calls_on_connection);
}

int main(int argc, char **argv) {
    // The server runs until stopped from outside, its output mostly going
    // to a pipe or a log: each line must reach it at once, and none may be
    // lost when a signal ends the process.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 1) {
        print_usage();
        return 0;
    }
    // --version alone; with anything else it goes to the library like any
    // other argument.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return 0;
    }
    set_journal_output(stdout_is_journal(std::getenv("JOURNAL_STREAM")));
    journal_line(kPriorityInfo, "nymfiler %s (libnym32 %s) starting", NYM_VERSION, NymVersion());
    library_environment.error_handler = library_error_handler;
    NymEnvironment(&library_environment);
    for (;;) {
        serve_connection(argv);
        // Fixed text: scripts watching the log wait for these lines.
        const int priority = restart_priority();
        const char *prefix = line_prefix(priority);
        std::printf("%sTarvo closed the connection.\n", prefix);
        print_last_error(priority);
        std::printf("%sTrying to re-start.\n", prefix);
    }
}
