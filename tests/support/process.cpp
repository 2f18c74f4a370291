/*
 * Starts child processes by fork and exec and turns their wait status into one number. For
 * run_process, command_line and environment build the vectors, three pipes carry the standard
 * streams, pump moves data until each pipe is closed, and only then wait_for reaps the child.
 * BackgroundProcess instead points the streams at files through redirect and keeps the pid; record
 * stores the status once the child is reaped, and signal, stop and wait_for_exit check that status
 * first so that they do not touch a pid the system may have reused.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("run_process: " + what + ": " + std::strerror(errno));
}

// A descriptor closed when it goes out of scope or is closed early.
struct Fd {
    // -1 means no descriptor, which makes close() repeatable and lets poll skip the entry.
    int fd = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd &read_end, Fd &write_end) {
    int fds[2];
    // Close-on-exec keeps the child from carrying spare pipe ends into the program; holding the
    // write end of its own input, it would never see end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

std::string emulator() {
    // A variable that is set but empty wins over the configured emulator, so the program then runs
    // directly.
    if (const char *value = std::getenv("NYM_TEST_EMULATOR")) return value;
    return NYM_TEST_EMULATOR;
}

std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> line;
    if (const std::string e = emulator(); !e.empty()) line = {e, "-L", "/"};
    line.push_back(program);
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>> &env) {
    std::vector<std::string> entries;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The '=' is part of the match, so a key PATH replaces PATH=/bin but leaves PATHEXT=x
        // alone.
        for (const auto &[key, value] : env) replaced = replaced || entry.rfind(key + "=", 0) == 0;
        if (!replaced) entries.push_back(entry);
    }
    for (const auto &[key, value] : env) entries.push_back(key + "=" + value);
    return entries;
}

// The result points into texts, which must outlive it and stay unchanged until exec.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> p;
    for (std::string &t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// In the child: wire up the pipes and become the program. Never returns.
[[noreturn]] void exec_child(int in, int out, int err, const std::string &cwd, char **argv, char **envp) {
    // Copies made by dup2 lack the close-on-exec flag, so streams 0 to 2 survive the exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        const char *reason = std::strerror(errno);
        (void)!::write(2, "cannot change directory: ", 25);
        (void)!::write(2, reason, std::strlen(reason));
        ::_exit(127);
    }
    ::execvpe(argv[0], argv, envp);
    const char *reason = std::strerror(errno);
    (void)!::write(2, "cannot execute ", 15);
    (void)!::write(2, argv[0], std::strlen(argv[0]));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, reason, std::strlen(reason));
    ::_exit(127);
}

// Reads what is there on fd into sink; closes fd at the end of the stream.
void drain(Fd &fd, std::string &sink) {
    char buffer[kReadChunk];
    // An interrupted read leaves fd open for the next poll; other errors close it just as end of
    // file does.
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n > 0)
        sink.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
        fd.close();
}

// Feeds input to the child and collects both outputs until both end.
void pump(Fd &in, const std::string &input, Fd &out, Fd &err, ProcessResult &result) {
    std::size_t fed = 0;
    // Without input the child gets end of file at once. Otherwise writes must not block: a child
    // stuck writing its output would stop reading, and both sides would wait forever.
    if (input.empty())
        in.close();
    else if (::fcntl(in.fd, F_SETFL, O_NONBLOCK) != 0)
        fail("fcntl");
    while (in.fd >= 0 || out.fd >= 0 || err.fd >= 0) {
        pollfd fds[3] = {{in.fd, POLLOUT, 0}, {out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        // Error events count too: when the child has closed its input, write fails with EPIPE and
        // the pipe is closed here instead of being polled forever.
        if (fds[0].revents != 0) {
            const ssize_t n = ::write(in.fd, input.data() + fed, input.size() - fed);
            if (n > 0) fed += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) in.close();
        }
        if (fds[1].revents != 0) drain(out, result.out);
        if (fds[2].revents != 0) drain(err, result.err);
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Ignores SIGPIPE in this process while it lives, so that a child which
// stops reading its input does not kill the test.
struct IgnoreSigpipe {
    struct sigaction old {};
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &old);
    }
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
};

// In the child between fork and exec of a background program: only
// async-signal-safe calls. An empty path leaves the stream as it is.
void redirect(int target, const char *path, int flags) {
    if (*path == '\0') return;
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
    ::close(fd);
}

}  // namespace

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input,
                          const std::vector<std::pair<std::string, std::string>> &env,
                          const std::string &cwd) {
    // Checked here too, so that the result is the same when an emulator
    // would be the one to fail to load the program.
    if (program.find('/') != std::string::npos && ::access(program.c_str(), X_OK) != 0)
        return {{}, "cannot execute " + program + ": " + std::strerror(errno), 127};
    std::vector<std::string> argv_texts = command_line(program, args);
    std::vector<std::string> env_texts = environment(env);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    make_pipe(in_read, in_write);
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    // The child inherits the ignored signal, and exec would keep it ignored, so exec_child
    // restores the default.
    IgnoreSigpipe ignore_sigpipe;
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) exec_child(in_read.fd, out_write.fd, err_write.fd, cwd, argv.data(), envp.data());
    // While the parent held these copies, out_read and err_read would never reach end of file and
    // pump would not return.
    in_read.close();
    out_write.close();
    err_write.close();
    ProcessResult result{{}, {}, 0};
    pump(in_write, input, out_read, err_read, result);
    result.status = wait_for(pid);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                                     const BackgroundOptions &options) {
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = environment(options.env);
    std::vector<char *> argv = pointers(argv_texts);
    std::vector<char *> envp = pointers(env_texts);
    const int output_flags = O_WRONLY | O_CREAT | O_TRUNC;
    // Opening one path twice would give two file offsets, and the streams would overwrite each
    // other; dup2 shares one.
    const bool one_output_file = !options.stdout_path.empty() && options.stderr_path == options.stdout_path;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        redirect(0, options.stdin_path.c_str(), O_RDONLY);
        redirect(1, options.stdout_path.c_str(), output_flags);
        if (one_output_file) {
            ::dup2(1, 2);
        } else {
            redirect(2, options.stderr_path.c_str(), output_flags);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

BackgroundProcess::~BackgroundProcess() {
    stop(SIGKILL);
}

void BackgroundProcess::record(int wait_status) {
    ended_by_signal_ = WIFSIGNALED(wait_status);
    status_ = ended_by_signal_ ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

void BackgroundProcess::signal(int signal_number) {
    if (!status_ && pid_ > 0) ::kill(pid_, signal_number);
}

void BackgroundProcess::stop(int signal_number) {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, signal_number);
    int status = 0;
    // Waits without a limit, so a signal that the child survives keeps the caller here.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    record(status);
}

std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds limit) {
    wait_until(
        [this] {
            if (status_) return true;
            int status = 0;
            // WNOHANG gives 0 while the child runs, so only its own pid means that status was
            // filled in.
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            record(status);
            return true;
        },
        limit);
    return status_;
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    // The condition is tested before the deadline, so a limit of 0 still tests it once. With 50 ms
    // and a quick condition the tests fall near 0, 20, 40 and 60 ms, and the last can still
    // succeed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}
