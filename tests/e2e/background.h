// A program started in the background for an end-to-end test: the gateway,
// a server, or a caller that a test interrupts. Its standard streams go to
// files so that the test can read them while it runs; the destructor kills
// and reaps it, so a failing test never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct BackgroundOptions {
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    std::string cwd;  // empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;
};

class BackgroundProcess {
public:
    // Throws std::runtime_error when the process cannot be started.
    BackgroundProcess(const std::string &program, const std::vector<std::string> &args,
                      const BackgroundOptions &options);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Sends the signal (if the process is still there) and reaps it.
    void stop(int signal_number);
    // The exit status (128 + signal when killed) once the process has ended
    // within limit; nullopt while it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls condition every few milliseconds until it holds or limit has passed.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit);
