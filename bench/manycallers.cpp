// Many callers at once through one nymgw: CALLERS processes, each opening
// one connection to DESTINATION (from the file named by NYM_INI) and making
// CALLS calls of ECHO (as `smallcalls serve` answers it), every answer
// checked. All callers are forked first and released together. Given the
// gateway's process ID, the callers that got a server wait until the
// gateway holds every caller's connection at once (counted in its open
// descriptors), so most callers wait in the gateway for a free server; the
// calls start then, and calls per second are counted from there.
//
//   manycallers DESTINATION CALLERS CALLS [GATEWAY_PID]
//   manycallers DESTINATION CALLERS CALLS --seconds SECONDS
//
// The second form keeps CALLERS callers calling for SECONDS: each makes
// sessions of CALLS checked calls (open, calls, close) one after the other,
// so the callers waiting in the gateway take turns at the servers, and
// prints "callers=N calls=M failed=F seconds=S per_second=R" with the calls
// answered while the clock ran.
//
// Prints "callers=N calls=M failed=F seconds=S per_second=R retried_opens=T"
// (T: opens refused as "not registered" and made again) and, given the
// gateway's process ID, "held_at_once=H seconds_to_hold=S" (the most caller
// connections the gateway held at once, and how long opening them took).
// Exit status 0 only when every caller made all its calls correctly.
#include <dirent.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "call_stats.h"
#include "nym.h"

namespace {

constexpr int kLineWidth = 80;
constexpr int kValueBytes = 16;
// Room to format a value: its 15 digits, or more should a number not fit.
constexpr int kFormatBytes = 48;
constexpr const char *kFunction = "ECHO";
constexpr long kMaxCallers = 10000;
constexpr long kMaxCalls = 1000000;
constexpr auto kSampleEvery = std::chrono::milliseconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(5);
constexpr auto kRetryFor = std::chrono::seconds(120);
constexpr auto kHoldFor = std::chrono::seconds(60);

// Refusals answered "not registered" that callers retried, summed over all
// callers' processes (shared memory set up before the fork).
std::atomic<long> *g_retries = nullptr;

// The gateway forgets a server when its session ends, until the server has
// registered again; a caller that arrives while all servers are between
// sessions is refused as not registered instead of waiting. Such a caller
// opens again after a pause, as a real client would; other refusals fail.
ConnectionHandle open_retrying(ConnectionOptions *options, long caller) {
    const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
    for (;;) {
        const ConnectionHandle handle = NymOpen(options);
        if (handle != 0) return handle;
        ErrorInfo e{};
        NymLastError(&e);
        if (std::strcmp(e.key, "NYM_ERROR_NOT_REGISTERED") != 0 ||
            std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "manycallers: caller %ld: NymOpen: %s %s\n", caller, e.key, e.message);
            return 0;
        }
        g_retries->fetch_add(1);
        std::this_thread::sleep_for(kRetryPause);
    }
}

// Blocks until the write end of the pipe FD has been closed everywhere.
void wait_until_closed(int fd) {
    char byte;
    while (read(fd, &byte, 1) < 0) {
    }
}

// One caller: one connection, CALLS checked calls. Returns the exit status.
int run_caller(const char *destination, long calls, long caller, int go) {
    ConnectionSubrecord2 sub2{const_cast<char *>(destination), nullptr};
    ConnectionSubrecord4 sub4{};
    ConnectionOptions options{&sub2, NYM_MODE_DESTINATION, &sub4, "000", "BENCH", "", "E", 0};
    const ConnectionHandle handle = open_retrying(&options, caller);
    if (handle == 0) return 1;
    wait_until_closed(go);
    const TableHandle line = ItCreate("LINE", kLineWidth, 0, 0);
    std::memset(ItAppLine(line), 'x', kLineWidth);
    char sent[kFormatBytes], received[kValueBytes];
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

// One caller of the timed crowd: sessions of CALLS calls until the clock
// stops. Returns the exit status.
int crowd_caller(const char *destination, long calls, bench::CrowdCaller &me) {
    ConnectionSubrecord2 sub2{const_cast<char *>(destination), nullptr};
    ConnectionSubrecord4 sub4{};
    ConnectionOptions options{&sub2, NYM_MODE_DESTINATION, &sub4, "000", "BENCH", "", "E", 0};
    const TableHandle line = ItCreate("LINE", kLineWidth, 0, 0);
    std::memset(ItAppLine(line), 'x', kLineWidth);
    char sent[kFormatBytes], received[kValueBytes];
    me.ready_and_wait();
    long made = 0;
    while (me.running()) {
        const ConnectionHandle handle = open_retrying(&options, me.index());
        if (handle == 0) return 1;
        for (long i = 0; i < calls && me.running(); ++i, ++made) {
            std::snprintf(sent, sizeof sent, "%07ld%08ld", me.index() % 10000000, made % 100000000);
            ParameterEntry exporting[] = {{"IN", 2, NYM_TYPE_CHAR, kValueBytes - 1, sent}, {}};
            ParameterEntry importing[] = {{"OUT", 3, NYM_TYPE_CHAR, kValueBytes - 1, received}, {}};
            TableEntry tables[] = {{"LINE", 4, NYM_TYPE_CHAR, kLineWidth, line, 0, nullptr}, {}};
            if (NymCallReceive(handle, kFunction, exporting, importing, tables, nullptr) != 0 ||
                std::memcmp(sent, received, kValueBytes - 1) != 0 || ItGetLine(line, 1) == nullptr ||
                ItGetLine(line, 2) != nullptr) {
                std::fprintf(stderr, "manycallers: caller %ld: call %ld failed or answered wrongly\n",
                             me.index(), made);
                return 1;
            }
            me.answered();
        }
        NymClose(handle);
    }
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

// Released callers open their connections; once the gateway holds all of
// them (its descriptors, less those it had before, reach CALLERS) or after
// kHoldFor, the go pipe is closed and the paired callers start calling.
// Returns the most caller connections seen at once.
int hold_all(pid_t gateway, long callers, int base_fds, int go_write) {
    int held = 0;
    const auto give_up = std::chrono::steady_clock::now() + kHoldFor;
    while (gateway != 0 && held < callers && std::chrono::steady_clock::now() < give_up) {
        held = std::max(held, open_descriptors(gateway) - base_fds);
        std::this_thread::sleep_for(kSampleEvery);
    }
    close(go_write);
    return held;
}

struct Outcome {
    long done = 0;
    long failed = 0;
};

Outcome wait_for_callers(long forked) {
    Outcome outcome;
    while (outcome.done < forked) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;
        ++outcome.done;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++outcome.failed;
    }
    return outcome;
}

int main(int argc, char **argv) {
    const long callers = argc >= 4 ? number_of(argv[2], kMaxCallers) : 0;
    const long calls = argc >= 4 ? number_of(argv[3], kMaxCalls) : 0;
    const bool timed = argc == 6 && std::strcmp(argv[4], "--seconds") == 0;
    const long seconds_to_run = timed ? number_of(argv[5], 3600) : 0;
    const pid_t gateway = argc == 5 ? static_cast<pid_t>(number_of(argv[4], 1L << 30)) : 0;
    if ((argc != 4 && argc != 5 && !timed) || callers == 0 || calls == 0 || (argc == 5 && gateway == 0) ||
        (timed && seconds_to_run == 0)) {
        std::fprintf(stderr,
                     "usage: manycallers DESTINATION CALLERS CALLS [GATEWAY_PID]\n"
                     "       manycallers DESTINATION CALLERS CALLS --seconds SECONDS\n");
        return 2;
    }
    void *shared =
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("manycallers: mmap");
        return 1;
    }
    g_retries = new (shared) std::atomic<long>(0);
    if (timed) {
        const bench::CrowdOutcome outcome =
            bench::run_crowd(callers, static_cast<double>(seconds_to_run),
                             [&](bench::CrowdCaller &me) { return crowd_caller(argv[1], calls, me); });
        bench::print_crowd(outcome);
        return outcome.failed == 0 ? 0 : 1;
    }
    // Every caller waits on the start pipe until all are forked, then opens
    // its connection and waits on the go pipe (see hold_all).
    int start[2], go[2];
    if (pipe(start) != 0 || pipe(go) != 0) {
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
            close(go[1]);
            wait_until_closed(start[0]);
            std::fflush(stderr);
            _exit(run_caller(argv[1], calls, c, go[0]));
        }
    }
    close(start[0]);
    close(go[0]);
    const int base_fds = gateway != 0 ? open_descriptors(gateway) : 0;
    const auto released = std::chrono::steady_clock::now();
    close(start[1]);
    const int held = hold_all(gateway, forked, base_fds, go[1]);
    const auto begin = std::chrono::steady_clock::now();
    const Outcome outcome = wait_for_callers(forked);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - begin).count();
    const double holding = std::chrono::duration<double>(begin - released).count();
    const long failed = outcome.failed + (callers - outcome.done);
    const long answered = (callers - failed) * calls;
    std::printf("callers=%ld calls=%ld failed=%ld seconds=%.6f per_second=%.1f retried_opens=%ld\n", callers,
                answered, failed, seconds, static_cast<double>(answered) / seconds, g_retries->load());
    if (gateway != 0) std::printf("held_at_once=%d seconds_to_hold=%.3f\n", held, holding);
    return failed == 0 ? 0 : 1;
}
