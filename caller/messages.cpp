// The caller's messages on standard error, each written from this one place.
#include <cstdlib>
#include <cstring>

#include "caller.h"

// The error report: the library's last error as a fixed six-line block.
// Installed as the library's error handler and called by the driver; it
// never ends the process. Each field is printed up to its first zero byte
// and never beyond its own size.
extern "C" void report_error(const char *text) {
    ErrorInfo info;
    std::memset(&info, 0, sizeof info);
    NymLastError(&info);
    std::fprintf(stderr, "NYM error : operation/code %s\n", text != nullptr ? text : "");
    std::fprintf(stderr, "Error info :\n");
    std::fprintf(stderr, "key     : %.*s\n", static_cast<int>(sizeof info.key), info.key);
    std::fprintf(stderr, "status  : %.*s\n", static_cast<int>(sizeof info.status), info.status);
    std::fprintf(stderr, "message : %.*s\n", static_cast<int>(sizeof info.message), info.message);
    std::fprintf(stderr, "internal: %.*s\n", static_cast<int>(sizeof info.internal), info.internal);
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
