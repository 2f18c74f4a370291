// nymcall: one remote function call from the command line.
//
// The run: logon defaults, the library takes its own options out of the
// argument vector, the error report is installed, -F/-E/-T are scanned
// (tables are read and output files created now, before any connection),
// leftovers are refused, then one connection, one call, the close, and only
// then are the result tables written. The messages printed here are fixed
// text that scripts match, odd spellings included.
#include <cstdlib>
#include <cstring>

#include "caller.h"
#include "nym_version.h"

// Names the environment variable that holds the default logon password.
// Unset or empty: no password is passed unless -p gives one.
static const char kPasswordVariable[] = "NYM_PASSWORD";

// Program-lifetime storage, all zero at start.
TableHandle output_registry;
const char *output_file_names[kMaxOutputEntries];
static ConnectionOptions connection_options;
static ConnectionSubrecord2 connection_subrecord2;
static ConnectionSubrecord4 connection_subrecord4;
static ParameterEntry export_list[kListRoom];
static ParameterEntry import_list[kListRoom];
static TableEntry table_list[kListRoom];
static char function_name[kFunctionNameMax + 1];

static void set_logon_defaults() {
    const char *password = std::getenv(kPasswordVariable);
    connection_options.mode = NYM_MODE_DESTINATION;
    connection_options.client = "000";
    connection_options.user = "ZOL*";
    connection_options.password = password != nullptr && password[0] != '\0' ? password : nullptr;
    connection_options.language = "E";
    connection_options.trace = 0;
}

// The scan stopped at an option it could not take; says which and why.
static void report_scan_stop(ScanResult result, const char *option) {
    if (result == kScanMissingValue) {
        std::fprintf(stderr, "missing value for option -%c\n", option[1]);
    } else {
        std::fprintf(stderr, "too many -%c options (at most %d)\n", option[1], kMaxListEntries);
    }
}

// Refuses whatever the scans left besides the program name. True when the
// run may go on.
static bool check_leftovers(char **argv) {
    if (argv[0] == nullptr || argv[1] == nullptr) return true;
    if (std::strcmp(argv[1], "-?") != 0) std::fprintf(stderr, "unknown option %s\n", argv[1]);
    return false;
}

// Opens, calls and closes. True when the call succeeded.
static bool call_function() {
    const ConnectionHandle handle = NymOpen(&connection_options);
    if (handle == 0) {
        report_error("open");
        return false;
    }
    const char *exception = nullptr;
    const int32_t result =
        NymCallReceive(handle, function_name, export_list, import_list, table_list, &exception);
    // The two exceptions carry a name, which heads the error block; any
    // other failure has none.
    if (result == NYM_CALL_EXCEPTION || result == NYM_CALL_SYSTEM_EXCEPTION) {
        report_error(exception);
    } else if (result != NYM_CALL_OK) {
        report_error("call/receive error");
    }
    NymClose(handle);
    return result == NYM_CALL_OK;
}

// "nymcall VERSION" and "libnym32 VERSION": this program's version and
// that of the library it has loaded, which may have been updated apart.
static void print_version() {
    std::printf("nymcall %s\nlibnym32 %s\n", NYM_VERSION, NymVersion());
}

int main(int argc, char **argv) {
    // --version alone; with anything else it is a leftover like any other.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version();
        return 0;
    }
    if (argc < 2) {
        print_caller_usage();
        return kExitFailure;
    }
    set_logon_defaults();
    if (NymFileArgv(&argc, &argv) == 1) {
        std::printf("Error handling reading or writing commandline arguments from/to file\n");
    }
    NymConnArgv(argv, &connection_options, &connection_subrecord2, &connection_subrecord4);
    LibraryEnvironment environment{report_error, nullptr};
    NymEnvironment(&environment);

    output_registry = ItCreate("OUT", static_cast<int32_t>(sizeof(OutputEntry)), 0, 0);
    if (output_registry == 0) {
        std::fprintf(stderr, "No memory\n");
        return kExitFailure;
    }
    const char *stopped_at = nullptr;
    const ScanResult scan = scan_function_options(argv, function_name, export_list, table_list, &stopped_at);
    if (scan != kScanDone) report_scan_stop(scan, stopped_at);
    if (scan != kScanDone || !check_leftovers(argv) || function_name[0] == '\0') {
        print_caller_usage();
        return kExitFailure;
    }
    if (!call_function()) return kExitFailure;
    return write_output_tables();
}
