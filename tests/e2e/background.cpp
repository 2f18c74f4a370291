/*
 * Starts a program with fork and execve, its standard streams redirected to files, and collects
 * its exit status once. The constructor prepares arguments and environment, then forks; stop and
 * wait_for_exit both reap the child and record the result in status_. That field tells later
 * calls, including the destructor's kill, that the pid is no longer theirs to signal or wait for.
 */
#include "background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>> &extra) {
    std::vector<std::string> entries;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The "=" is part of the match, so overriding NYM leaves NYM_INI=... in place.
        for (const auto &[name, value] : extra) replaced = replaced || entry.starts_with(name + "=");
        if (!replaced) entries.push_back(entry);
    }
    for (const auto &[name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

// The result points into texts, which must outlive it unchanged; execve needs the closing null.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    for (std::string &t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// In the child between fork and exec: only async-signal-safe calls.
void redirect(int target, const char *path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
    ::close(fd);
}

}  // namespace

// Throws only when fork fails. Later failures show up as the child's exit status: 126 for a
// redirection or chdir, 127 for execve.
BackgroundProcess::BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                                     const BackgroundOptions &options) {
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = merged_environment(options.env);
    // Built before the fork, because allocating memory in the child is not async-signal-safe.
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);
    const int output_flags = O_WRONLY | O_CREAT | O_TRUNC;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        redirect(0, options.stdin_path.c_str(), O_RDONLY);
        redirect(1, options.stdout_path.c_str(), output_flags);
        // Sharing one open file shares its offset; opening the path twice would let the two
        // streams overwrite each other.
        if (options.stderr_path == options.stdout_path) {
            ::dup2(1, 2);
        } else {
            redirect(2, options.stderr_path.c_str(), output_flags);
        }
        // Comes after the redirections, so relative stream paths refer to the parent's folder, but
        // a relative program path to cwd.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

BackgroundProcess::~BackgroundProcess() {
    stop(SIGKILL);
}

void BackgroundProcess::stop(int signal_number) {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, signal_number);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds limit) {
    wait_until(
        [this] {
            if (status_) return true;
            int status = 0;
            // With WNOHANG, waitpid gives 0 while the child still runs.
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return status_;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so even a zero limit tests it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}
