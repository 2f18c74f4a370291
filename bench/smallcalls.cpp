// Small calls through nymgw, made with the library's own operations.
//
//   smallcalls serve GATEWAY_PORT PROGRAM_ID   registers PROGRAM_ID at the
//       gateway and answers ECHO (one export parameter IN, one table LINE)
//       with NymGetData/NymSendData until the connection ends; registers
//       again after each session
//   smallcalls serve -D DESTINATION            the same, with the program ID,
//       gateway and TLS settings of a TYPE=R destination (from the file
//       named by NYM_INI)
//   smallcalls call DESTINATION CALLS          NymOpen of DESTINATION (from
//       the file named by NYM_INI), then CALLS x NymCallReceive of ECHO with
//       a short parameter and a one-line table; prints "calls=N seconds=S
//       per_second=R p50_us=A p99_us=B" (the median and 99th percentile of
//       the calls' latencies) and checks every answer
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_stats.h"
#include "nym.h"

namespace {

constexpr int kLineWidth = 80;
constexpr int kValueBytes = 16;
constexpr const char *kFunction = "ECHO";

[[noreturn]] void fail(const char *what) {
    ErrorInfo e{};
    NymLastError(&e);
    std::fprintf(stderr, "smallcalls: %s: %s %s\n", what, e.key, e.message);
    std::exit(1);
}

std::int32_t echo(ConnectionHandle handle) {
    char value[kValueBytes];
    ParameterEntry in[] = {{"IN", 2, NYM_TYPE_CHAR, kValueBytes, value}, {}};
    TableEntry tables[] = {{"LINE", 4, NYM_TYPE_CHAR, kLineWidth, 0, 0, nullptr}, {}};
    if (NymGetData(handle, in, tables) != 0) return 1;
    ParameterEntry out[] = {{"OUT", 3, NYM_TYPE_CHAR, kValueBytes, value}, {}};
    return NymSendData(handle, out, tables);
}

// ARGV: the program's name and NymAccept's options, ended by a null.
int serve(char **argv) {
    if (NymInstallFunction(kFunction, echo, "Echoes IN as OUT and the table LINE.") != 0)
        fail("NymInstallFunction");
    for (;;) {
        const ConnectionHandle handle = NymAccept(argv);
        if (handle == 0) fail("NymAccept");
        while (NymDispatch(handle) == 0) {
        }
        NymClose(handle);
    }
}

int call(char *destination, long calls) {
    ConnectionSubrecord2 sub2{destination, nullptr};
    ConnectionSubrecord4 sub4{};
    ConnectionOptions options{&sub2, NYM_MODE_DESTINATION, &sub4, "000", "BENCH", "", "E", 0};
    const ConnectionHandle handle = NymOpen(&options);
    if (handle == 0) fail("NymOpen");
    const TableHandle line = ItCreate("LINE", kLineWidth, 0, 0);
    std::memset(ItAppLine(line), 'x', kLineWidth);
    char sent[kValueBytes], received[kValueBytes];
    bench::Latencies latencies(calls);
    const auto start = bench::Clock::now();
    for (long i = 0; i < calls; ++i) {
        const auto call_start = bench::Clock::now();
        std::snprintf(sent, sizeof sent, "%015u", static_cast<unsigned>(i));
        ParameterEntry exporting[] = {{"IN", 2, NYM_TYPE_CHAR, kValueBytes - 1, sent}, {}};
        ParameterEntry importing[] = {{"OUT", 3, NYM_TYPE_CHAR, kValueBytes - 1, received}, {}};
        TableEntry tables[] = {{"LINE", 4, NYM_TYPE_CHAR, kLineWidth, line, 0, nullptr}, {}};
        if (NymCallReceive(handle, kFunction, exporting, importing, tables, nullptr) != 0)
            fail("NymCallReceive");
        latencies.add(bench::Clock::now() - call_start);
        if (std::memcmp(sent, received, kValueBytes - 1) != 0 || ItGetLine(line, 1) == nullptr ||
            ItGetLine(line, 2) != nullptr) {
            std::fprintf(stderr, "smallcalls: call %ld: wrong answer\n", i);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    NymClose(handle);
    bench::print_run(calls, seconds, latencies);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0) {
        char name[] = "smallcalls", a[] = "-a", g[] = "-g", host[] = "127.0.0.1", x[] = "-x";
        char *by_port[] = {name, a, argv[3], g, host, x, argv[2], nullptr};
        char *by_destination[] = {name, argv[2], argv[3], nullptr};
        return serve(std::strcmp(argv[2], "-D") == 0 ? by_destination : by_port);
    }
    if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
        char *end = nullptr;
        const long calls = std::strtol(argv[3], &end, 10);
        if (*end == '\0' && calls > 0) return call(argv[2], calls);
    }
    std::fprintf(
        stderr,
        "usage: smallcalls serve GATEWAY_PORT PROGRAM_ID | smallcalls serve -D DESTINATION | smallcalls call "
        "DESTINATION CALLS\n");
    return 2;
}
