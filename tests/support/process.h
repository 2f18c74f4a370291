// Runs a program as a child process, the way a test drives nymcall or
// nymfiler: arguments, standard input and environment in; standard output,
// standard error and the exit status out.
#pragma once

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
