// The caller's messages on standard error, each written from this one place.
// Their words are fixed text that scripts match, odd spellings included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "caller.h"
#include "peer_text.h"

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
    write_peer_text_line(stderr, "NYM error : operation/code ", text != nullptr ? text : "", SIZE_MAX);
    std::fprintf(stderr, "Error info :\n");
    write_peer_text_line(stderr, "key     : ", info.key, sizeof info.key);
    write_peer_text_line(stderr, "status  : ", info.status, sizeof info.status);
    write_peer_text_line(stderr, "message : ", info.message, sizeof info.message);
    write_peer_text_line(stderr, "internal: ", info.internal, sizeof info.internal);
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
