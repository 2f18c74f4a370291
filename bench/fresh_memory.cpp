// What the first touch of fresh memory costs on this machine, and how that
// changes when the process pauses before asking for it: each round maps MIB
// MiB (marked for huge pages, as large table chunks are), writes a byte per
// page, prints the time it took, and unmaps it; a pause of PAUSE seconds
// comes before every round but the first few. Some virtual machines give
// memory freed inside the guest back to the host after a while, and touching
// it again then costs far more than touching memory used a moment ago; a
// program that holds a big table whole (nymcall) pays that, one that streams
// through small buffers does not.
//
//   fresh_memory [MIB [ROUNDS [PAUSE]]]     default 1024 MiB, 6 rounds, 3 s
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const long rounds = argc > 2 ? std::atol(argv[2]) : 6;
    const long pause = argc > 3 ? std::atol(argv[3]) : 3;
    if (argc > 4 || mib < 1 || mib > 65536 || rounds < 1 || rounds > 100 || pause < 0 || pause > 600) {
        std::fprintf(
            stderr,
            "usage: fresh_memory [MIB [ROUNDS [PAUSE]]]   (MiB 1..65536, rounds 1..100, pause 0..600 s)\n");
        return 2;
    }
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    const long page = sysconf(_SC_PAGESIZE);
    for (long round = 1; round <= rounds; ++round) {
        // Rounds alternate: at once after the last one, then after a pause.
        const bool paused = round % 2 == 0 && pause > 0;
        if (paused) sleep(static_cast<unsigned>(pause));
        const auto start = std::chrono::steady_clock::now();
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("fresh_memory: mmap");
            return 1;
        }
        madvise(p, bytes, MADV_HUGEPAGE);
        auto *bytes_at = static_cast<volatile char *>(p);
        for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page)) bytes_at[at] = 1;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        munmap(p, bytes);
        std::printf("round %ld  %ld MiB  %s  %.3f s  (%.2f s per GiB)\n", round, mib,
                    paused ? ("after " + std::to_string(pause) + " s").c_str() : "at once   ", seconds,
                    seconds * 1024.0 / static_cast<double>(mib));
    }
    return 0;
}
