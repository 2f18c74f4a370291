// Many callers at once through one nymgw: CALLERS processes, each opening
// one connection to DESTINATION (from the file named by NYM_INI) and making
// CALLS calls of ECHO (as `smallcalls serve` answers it), every answer
// checked. All callers are forked first and released together, so they
// connect at the same moment and most of them wait in the gateway for a
// free server.
//
//   manycallers DESTINATION CALLERS CALLS [GATEWAY_PID]
//
// Prints "callers=N calls=M failed=F seconds=S per_second=R" and, given
// the gateway's process ID, "gateway_peak_fds=K" (the most descriptors the
// gateway held at once, sampled while the callers ran). Exit status 0 only
// when every caller made all its calls correctly.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "nym.h"

namespace {

constexpr int kLineWidth = 80;
constexpr int kValueBytes = 16;
constexpr const char *kFunction = "ECHO";
constexpr long kMaxCallers = 10000;
constexpr long kMaxCalls = 1000000;
constexpr auto kSampleEvery = std::chrono::milliseconds(2);

// One caller: one connection, CALLS checked calls. Returns the exit status.
int run_caller(const char *destination, long calls, long caller) {
    ConnectionSubrecord2 sub2{const_cast<char *>(destination), nullptr};
    ConnectionSubrecord4 sub4{};
    ConnectionOptions options{&sub2, NYM_MODE_DESTINATION, &sub4, "000", "BENCH", "", "E", 0};
    const ConnectionHandle handle = NymOpen(&options);
    if (handle == 0) {
        ErrorInfo e{};
        NymLastError(&e);
        std::fprintf(stderr, "manycallers: caller %ld: NymOpen: %s %s\n", caller, e.key, e.message);
        return 1;
    }
    const TableHandle line = ItCreate("LINE", kLineWidth, 0, 0);
    std::memset(ItAppLine(line), 'x', kLineWidth);
    char sent[kValueBytes], received[kValueBytes];
    for (long i = 0; i < calls; ++i) {
        std::snprintf(sent, sizeof sent, "%07ld%08ld", caller % 10000000, i % 100000000);
        ParameterEntry exporting[] = {{"IN", 2, NYM_TYPE_CHAR, kValueBytes - 1, sent}, {}};
        ParameterEntry importing[] = {{"OUT", 3, NYM_TYPE_CHAR, kValueBytes - 1, received}, {}};
        TableEntry tables[] = {{"LINE", 4, NYM_TYPE_CHAR, kLineWidth, line, 0, nullptr}, {}};
        if (NymCallReceive(handle, kFunction, exporting, importing, tables, nullptr) != 0 ||
            std::memcmp(sent, received, kValueBytes - 1) != 0 || ItGetLine(line, 1) == nullptr ||
            ItGetLine(line, 2) != nullptr) {
            std::fprintf(stderr, "manycallers: caller %ld: call %ld failed or answered wrongly\n", caller, i);
            return 1;
        }
    }
    NymClose(handle);
    return 0;
}

int open_descriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return 0;
    int count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

long number_of(const char *text, long most) {
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return (*text != '\0' && *end == '\0' && n > 0 && n <= most) ? n : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const long callers = argc >= 4 ? number_of(argv[2], kMaxCallers) : 0;
    const long calls = argc >= 4 ? number_of(argv[3], kMaxCalls) : 0;
    const pid_t gateway = argc == 5 ? static_cast<pid_t>(number_of(argv[4], 1L << 30)) : 0;
    if ((argc != 4 && argc != 5) || callers == 0 || calls == 0 || (argc == 5 && gateway == 0)) {
        std::fprintf(stderr, "usage: manycallers DESTINATION CALLERS CALLS [GATEWAY_PID]\n");
        return 2;
    }
    // Every caller waits on this pipe until all are forked; closing the
    // write end releases them together.
    int start[2];
    if (pipe(start) != 0) {
        std::perror("manycallers: pipe");
        return 1;
    }
    long forked = 0;
    for (; forked < callers; ++forked) {
        const long c = forked;
        const pid_t pid = fork();
        if (pid < 0) {
            // The callers forked so far still run (and are waited for);
            // the missing ones count as failed.
            std::perror("manycallers: fork");
            break;
        }
        if (pid == 0) {
            close(start[1]);
            char byte;
            while (read(start[0], &byte, 1) < 0) {
            }
            std::fflush(stderr);
            _exit(run_caller(argv[1], calls, c));
        }
    }
    close(start[0]);
    const auto begin = std::chrono::steady_clock::now();
    close(start[1]);
    long done = 0, failed = callers - forked;
    int peak_fds = 0;
    while (done < forked) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ++done;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            continue;
        }
        if (pid < 0) break;
        if (gateway != 0) peak_fds = std::max(peak_fds, open_descriptors(gateway));
        std::this_thread::sleep_for(kSampleEvery);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const long answered = (callers - failed) * calls;
    std::printf("callers=%ld calls=%ld failed=%ld seconds=%.6f per_second=%.1f\n", callers, answered, failed,
                seconds, static_cast<double>(answered) / seconds);
    if (gateway != 0) std::printf("gateway_peak_fds=%d\n", peak_fds);
    return failed == 0 && done == forked ? 0 : 1;
}
