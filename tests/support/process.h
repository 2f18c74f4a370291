// Runs programs as child processes, the way tests drive nymcall, nymfiler
// and nymgw: either to completion with the standard streams captured
// (run_process), or in the background while the test talks to them, with
// the streams in files that the test reads as the program runs
// (BackgroundProcess).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    int status;  // the exit status, or 128 + signal number when killed by a signal
};

// args are the arguments after the program name (argv[0] is program). env
// entries are added to, or replace entries of, the test's environment. cwd,
// when given, is the child's working directory. Input is fed while the
// outputs are read, so large amounts on any stream never block each other.
// When the build runs tests through an emulator (NYM_TEST_EMULATOR in the
// environment, else the one the build was configured with), the program is
// run as `<emulator> -L / <program> args...`. Throws std::runtime_error when
// the process cannot be started at all; a program that cannot be executed
// gives status 127 with the reason on err.
ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input = {},
                          const std::vector<std::pair<std::string, std::string>> &env = {},
                          const std::string &cwd = {});

// Where a background program's streams come from and go to. An empty path
// leaves the stream as the test's own.
struct BackgroundOptions {
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";                 // the same path as stdout_path: one file for both
    std::string cwd;                                       // empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;  // as for run_process
};

// A program started in the background for an end-to-end test: the gateway,
// a server, or a caller that a test interrupts. The program is run as it
// is, never through an emulator. The destructor kills and reaps it, so a
// failing test never leaves a process behind.
class BackgroundProcess {
public:
    // Throws std::runtime_error when the process cannot be started; a
    // program that cannot be executed ends at once with status 127.
    BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                      const BackgroundOptions &options);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Sends the signal unless the process has been reaped already.
    void signal(int signal_number);
    // Sends the signal (if the process is still there) and reaps it.
    void stop(int signal_number);
    // The exit status (128 + signal when killed) once the process has ended
    // within limit; nullopt while it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    // Whether the process has ended by a signal rather than by exiting.
    bool ended_by_signal() const { return ended_by_signal_; }

private:
    void record(int wait_status);

    pid_t pid_ = -1;
    std::optional<int> status_;
    bool ended_by_signal_ = false;
};

// Polls condition every few milliseconds until it holds or limit has passed.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit);
