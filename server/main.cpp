// nymfiler: registers with the gateway through libnym32, installs
// ZQEL_WRITE_FILE, serves calls until the connection ends, reports the
// library's last error and registers again, for ever. Every message goes to
// standard output.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "nym.h"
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
// printing nothing (the normal exit still flushes the streams).
extern "C" void library_error_handler(const char *) noexcept {
    std::exit(kFailureStatus);
}

// The labels of the block are fixed text: scripts read the fields by them.
void print_last_error() {
    ErrorInfo info;  // NymLastError terminates every field
    NymLastError(&info);
    std::printf("Last Error:\n");
    write_peer_text_line(stdout, "  Key:", info.key, sizeof info.key);
    write_peer_text_line(stdout, "  Status:", info.status, sizeof info.status);
    write_peer_text_line(stdout, "  Message:", info.message, sizeof info.message);
    write_peer_text_line(stdout, "  Intstat:", info.internal, sizeof info.internal);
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
        std::printf("NymAccept failed.\n");
        print_last_error();
        std::printf("Waiting one minute before retrying.\n");
        sleep_milliseconds(kRetryDelayMilliseconds);
        handle = NymAccept(argv);
    }
    if (install_functions(handle) != 0) {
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

int main(int argc, char **argv) {
    // The server runs until stopped from outside, its output mostly going
    // to a pipe or a log: each line must reach it at once, and none may be
    // lost when a signal ends the process.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 1) {
        print_usage();
        return 0;
    }
    library_environment.error_handler = library_error_handler;
    NymEnvironment(&library_environment);
    for (;;) {
        serve_connection(argv);
        // Fixed text: scripts watching the log wait for these lines.
        std::printf("Tarvo closed the connection.\n");
        print_last_error();
        std::printf("Trying to re-start.\n");
    }
}
