// Pieces shared by the small-call benchmark programs (smallcalls,
// manycallers, grpc_bench, nats_bench): per-call latencies with their
// percentiles, and a crowd of caller processes that call for a fixed time.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The latency of every call of a run, in microseconds; room for all of them
// is taken before the first call, so recording costs no allocation.
class Latencies {
public:
    explicit Latencies(long calls) { us_.reserve(static_cast<std::size_t>(calls)); }
    void add(Clock::duration d) { us_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    // The value below which FRACTION of the calls lie (nearest rank).
    double percentile(double fraction) {
        if (us_.empty()) return 0;
        std::sort(us_.begin(), us_.end());
        const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(us_.size())));
        return us_[std::min(us_.size(), std::max<std::size_t>(rank, 1)) - 1];
    }

private:
    std::vector<double> us_;
};

// The result line of a run of CALLS calls back to back, the one format
// every small-call program prints: "calls=N seconds=S per_second=R
// p50_us=A p99_us=B".
inline void print_run(long calls, double seconds, Latencies &latencies) {
    std::printf("calls=%ld seconds=%.6f per_second=%.1f p50_us=%.1f p99_us=%.1f\n", calls, seconds,
                static_cast<double>(calls) / seconds, latencies.percentile(0.50), latencies.percentile(0.99));
}

// What the caller processes of a crowd share (in memory mapped before the
// fork): the calls answered correctly while the clock ran, how many are
// ready to start, and the start and stop signals.
struct CrowdShared {
    std::atomic<long> calls{0};
    std::atomic<long> ready{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
};

// Given to each caller of a crowd.
class CrowdCaller {
public:
    CrowdCaller(CrowdShared &shared, long index) : shared_(shared), index_(index) {}
    long index() const { return index_; }
    // Says this caller is ready (connected, where connecting is not part of
    // the work measured) and waits for the start.
    void ready_and_wait() {
        shared_.ready.fetch_add(1);
        while (!shared_.started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // False once the clock has stopped: the caller ends what it does.
    bool running() const { return !shared_.stopped.load(); }
    // A correctly answered call; counted only while the clock runs.
    void answered() {
        if (running()) shared_.calls.fetch_add(1, std::memory_order_relaxed);
    }

private:
    CrowdShared &shared_;
    long index_;
};

struct CrowdOutcome {
    long callers = 0;
    long calls = 0;
    long failed = 0;  // callers that exited with a status other than 0, or were killed
    double seconds = 0;
};

// Forks CALLERS processes, each running CALLER (its return value is the
// process's exit status); waits until all are ready (at most READY_WAIT),
// lets them call for SECONDS, then stops them and waits for their ends (at
// most DRAIN_WAIT, then the rest are killed and count as failed).
template <typename Caller>
CrowdOutcome run_crowd(long callers, double seconds, Caller caller,
                       std::chrono::seconds ready_wait = std::chrono::seconds(120),
                       std::chrono::seconds drain_wait = std::chrono::seconds(60)) {
    void *memory =
        mmap(nullptr, sizeof(CrowdShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    auto *shared = new (memory) CrowdShared;
    std::vector<pid_t> children;
    for (long i = 0; i < callers; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        if (pid == 0) {
            CrowdCaller me(*shared, i);
            const int status = caller(me);
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(status);
        }
        children.push_back(pid);
    }
    CrowdOutcome outcome;
    outcome.callers = callers;
    outcome.failed = callers - static_cast<long>(children.size());
    std::size_t left = children.size();
    // Reaps the callers that have ended, without waiting; false once none is left.
    auto reap = [&] {
        int status = 0;
        pid_t pid;
        while (left > 0 && (pid = waitpid(-1, &status, WNOHANG)) != 0) {
            if (pid < 0) {
                if (errno == EINTR) continue;
                left = 0;
                break;
            }
            --left;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++outcome.failed;
        }
        return left > 0;
    };
    // A caller that ended before it was ready is not waited for.
    const auto give_up = Clock::now() + ready_wait;
    while (reap() &&
           shared->ready.load() + static_cast<long>(children.size() - left) <
               static_cast<long>(children.size()) &&
           Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    shared->started.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    shared->stopped.store(true);
    outcome.calls = shared->calls.load();
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The callers end their current call and go; any still there after the
    // drain wait is killed and counts as failed.
    const auto drain_end = Clock::now() + drain_wait;
    while (reap()) {
        if (Clock::now() > drain_end) {
            std::fprintf(stderr, "%zu callers did not end after the run; killed\n", left);
            for (const pid_t child : children) kill(child, SIGKILL);
            int status = 0;
            while (left > 0 && waitpid(-1, &status, 0) > 0) {
                --left;
                ++outcome.failed;
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    munmap(memory, sizeof(CrowdShared));
    return outcome;
}

// The result line of a crowd: "callers=N calls=M failed=F seconds=S
// per_second=R".
inline void print_crowd(const CrowdOutcome &o) {
    std::printf("callers=%ld calls=%ld failed=%ld seconds=%.6f per_second=%.1f\n", o.callers, o.calls,
                o.failed, o.seconds, static_cast<double>(o.calls) / o.seconds);
}

// The 15 characters a small call sends: caller and call number.
inline void format_value(char (&out)[48], long caller, long call) {
    std::snprintf(out, sizeof out, "%07ld%08ld", caller % 10000000, call % 100000000);
}

}  // namespace bench
