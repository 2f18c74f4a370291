// Runs a command once and prints its elapsed time, from just before the
// fork to the end of the wait, as "elapsed_us=N" on stderr; passes the
// command's exit status on. Finer than peak_rss, for commands that last a
// few milliseconds (one call per process).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: elapsed_us COMMAND [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("elapsed_us: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        std::perror("elapsed_us: waitpid");
        return 2;
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "elapsed_us=%lld\n", static_cast<long long>(us.count()));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
