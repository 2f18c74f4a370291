// A helper program for the run_process tests. First argument: what to do.
//   echo N      write N bytes to standard error, then copy standard input
//               to standard output (a child that fills one pipe before it
//               reads the other)
//   env NAME    print the variable's value, or "(unset)"
//   cwd         print the working directory
//   args ...    print each further argument in brackets, one per line
//   exit N      end with status N
//   signal N    kill itself with signal N
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int echo(long stderr_bytes) {
    // Standard error is unbuffered: write it in blocks, not byte by byte.
    const std::string block(4096, 'e');
    for (long left = stderr_bytes; left > 0; left -= static_cast<long>(block.size()))
        std::fwrite(block.data(), 1, std::min<std::size_t>(block.size(), static_cast<std::size_t>(left)),
                    stderr);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
        std::fwrite(buffer, 1, n, stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const char *value = argc > 2 ? argv[2] : "0";
    if (mode == "echo") return echo(std::atol(value));
    if (mode == "env") {
        const char *found = std::getenv(value);
        std::printf("%s\n", found != nullptr ? found : "(unset)");
        return 0;
    }
    if (mode == "cwd") {
        char dir[4096];
        std::printf("%s\n", getcwd(dir, sizeof dir) != nullptr ? dir : "(unknown)");
        return 0;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
        return 0;
    }
    if (mode == "exit") return std::atoi(value);
    if (mode == "signal") {
        std::fflush(stdout);
        ::kill(::getpid(), std::atoi(value));
        ::pause();
    }
    std::fprintf(stderr, "process_probe: unknown mode\n");
    return 2;
}
