// A small program linked against the stand-in library, driven by its
// arguments: each argument names one library call (some take the next
// argument as their value). It prints what it gets back, so the tests can
// check both sides of every scripted operation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nym.h"

void sleep_milliseconds(int ms);  // the server's sleep seam

namespace {

char **g_argv = nullptr;
const char *g_exception = nullptr;
const char *g_first_exception = nullptr;  // kept to show it stays valid until NymClose

void print_bytes(const char *label, const char *bytes, std::size_t size) {
    std::printf("%s[", label);
    std::fwrite(bytes, 1, size, stdout);
    std::printf("]\n");
}

void print_last_error() {
    ErrorInfo info;
    std::memset(&info, '#', sizeof info);
    NymLastError(&info);
    std::printf("last error key=%s status=%s message=%s internal=%s\n", info.key, info.status, info.message,
                info.internal);
}

void report_error(const char *text) {
    std::printf("error handler: %s\n", text);
    print_last_error();
}

void exit_from_handler(const char *text) {
    std::printf("exiting in error handler: %s\n", text);
    std::exit(1);
}

void print_table(const char *label, TableHandle handle) {
    std::printf("%s handle=%s width=%d\n", label, handle == 0 ? "0" : "set", ItLeng(handle));
    for (int32_t n = 1; const void *line = ItGetLine(handle, n); ++n)
        print_bytes("  line", static_cast<const char *>(line), static_cast<std::size_t>(ItLeng(handle)));
}

// The served function: receives two parameters and two tables, prints what
// arrived, sends the tables back and gives the receive's result (or 7).
int32_t serve(ConnectionHandle handle) {
    char file[12], append[1], untouched[3];
    std::memset(file, '#', sizeof file);
    std::memset(append, '#', sizeof append);
    std::memset(untouched, '#', sizeof untouched);
    ParameterEntry params[4] = {{"FILE", 4, NYM_TYPE_CHAR, sizeof file, file},
                                {"APPEND", 6, NYM_TYPE_CHAR, sizeof append, append},
                                {"UNTOUCHED", 9, NYM_TYPE_CHAR, sizeof untouched, untouched},
                                {nullptr, 0, 0, 0, nullptr}};
    TableEntry tables[3] = {{"FILEDATA", 8, NYM_TYPE_CHAR, 8, -1, 0, nullptr},
                            {"OTHER", 5, NYM_TYPE_CHAR, 4, -1, 0, nullptr},
                            {nullptr, 0, 0, 0, 0, 0, nullptr}};
    const int32_t got = NymGetData(handle, params, tables);
    std::printf("get -> %d\n", got);
    print_bytes("FILE", file, sizeof file);
    print_bytes("APPEND", append, sizeof append);
    print_bytes("UNTOUCHED", untouched, sizeof untouched);
    print_table("FILEDATA", tables[0].handle);
    print_table("OTHER", tables[1].handle);
    params[0].name = nullptr;  // the reply carries no parameters
    NymSendData(handle, params, tables);
    return got != 0 ? got : 7;
}

// A caller's call: two export parameters (one with a NUL, a line break and
// a byte above 0x7f), one import buffer, a table of two lines and an empty
// one. Prints the result, the exception and the lists afterwards.
void call() {
    static char export_b[] = {'x', '\0', 'y', '\n', 'z', '\xe4'};
    char value_a[] = "1", import_buffer[5];
    std::memset(import_buffer, '#', sizeof import_buffer);
    ParameterEntry exporting[3] = {{"A", 1, NYM_TYPE_CHAR, 1, value_a},
                                   {"B", 1, NYM_TYPE_CHAR, sizeof export_b, export_b},
                                   {nullptr, 99, 99, 99, nullptr}};
    ParameterEntry importing[2] = {{"IMP", 3, NYM_TYPE_CHAR, sizeof import_buffer, import_buffer},
                                   {nullptr, 0, 0, 0, nullptr}};
    const TableHandle itab = ItCreate("ITAB", 10, 0, 0);
    std::memcpy(ItAppLine(itab), "abc       ", 10);
    std::memcpy(ItAppLine(itab), "q\"\\\t      ", 10);
    const TableHandle empty = ItCreate("EMPTY", 4, 0, 0);
    TableEntry tables[3] = {{"ITAB", 4, NYM_TYPE_CHAR, 10, itab, 0, nullptr},
                            {"EMPTY", 5, NYM_TYPE_CHAR, 4, empty, 0, nullptr},
                            {nullptr, 0, 0, 0, 0, 0, nullptr}};
    g_exception = nullptr;
    const int32_t result = NymCallReceive(1, "ZQEL_PING", exporting, importing, tables, &g_exception);
    std::printf("call -> %d exception=%s\n", result, g_exception != nullptr ? g_exception : "null");
    if (g_first_exception == nullptr) g_first_exception = g_exception;
    print_bytes("IMP", import_buffer, sizeof import_buffer);
    print_table("ITAB", itab);
    print_table("EMPTY", empty);
}

void open() {
    ConnectionOptions options{};
    options.mode = NYM_MODE_DESTINATION;
    options.client = "000";
    options.user = "ZOL*";
    options.language = "E";
    std::printf("open -> %d\n", NymOpen(&options));
}

// Serves like nymfiler: register, dispatch until the end, close, again.
[[noreturn]] void serve_for_ever() {
    for (;;) {
        const ConnectionHandle handle = NymAccept(g_argv);
        std::printf("accept -> %d\n", handle);
        if (handle == 0) {
            sleep_milliseconds(60000);
            continue;
        }
        while (NymDispatch(handle) == 0) {
        }
        NymClose(handle);
    }
}

// A faulty server that keeps dispatching after the connection has ended.
[[noreturn]] void dispatch_for_ever() {
    const ConnectionHandle handle = NymAccept(g_argv);
    for (;;) std::printf("dispatch -> %d\n", NymDispatch(handle));
}

const char *next_value(int &i, int argc, char **argv) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "standin_probe: %s needs a value\n", argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

}  // namespace

int main(int argc, char **argv) {
    g_argv = argv;
    LibraryEnvironment environment{report_error, nullptr};
    LibraryEnvironment exiting_environment{exit_from_handler, nullptr};
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "env")
            NymEnvironment(&environment);
        else if (command == "env-exit")
            NymEnvironment(&exiting_environment);
        else if (command == "open")
            open();
        else if (command == "call")
            call();
        else if (command == "close")
            std::printf("close -> %d\n", NymClose(std::atoi(next_value(i, argc, argv))));
        else if (command == "nulls") {
            // Null records, lists and texts must be journalled, not crash.
            NymOpen(nullptr);
            NymCallReceive(1, nullptr, nullptr, nullptr, nullptr, nullptr);
            NymAccept(nullptr);
            NymInstallFunction(nullptr, nullptr, nullptr);
            NymGetData(1, nullptr, nullptr);
            NymAbort(1, nullptr);
        } else if (command == "exceptions")
            std::printf("exceptions first=%s last=%s\n", g_first_exception ? g_first_exception : "null",
                        g_exception ? g_exception : "null");
        else if (command == "last-error")
            print_last_error();
        else if (command == "install")
            std::printf("install -> %d\n",
                        NymInstallFunction(next_value(i, argc, argv), serve, "Writes \"a\"\n"));
        else if (command == "accept")
            std::printf("accept -> %d\n", NymAccept(argv));
        else if (command == "dispatch")
            std::printf("dispatch -> %d\n", NymDispatch(1));
        else if (command == "abort")
            std::printf("abort -> %d\n", NymAbort(1, next_value(i, argc, argv)));
        else if (command == "sleep")
            sleep_milliseconds(std::atoi(next_value(i, argc, argv)));
        else if (command == "serve-for-ever")
            serve_for_ever();
        else if (command == "dispatch-for-ever")
            dispatch_for_ever();
        else {
            std::fprintf(stderr, "standin_probe: unknown command %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
