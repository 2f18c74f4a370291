// A server process for loopback tests: forked before any thread starts, it
// registers with the library under a program ID, installs the test
// functions and dispatches until the connection ends, then reports the last
// dispatch result and the last error on a pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Documentation text installed with ECHO (note the line break and the
// trailing blank).
inline constexpr const char *kEchoDocumentation = "Echoes its parameter IN as OUT\nand every table back. ";

class ServerChild {
public:
    ServerChild(const std::string &program_id, std::uint16_t gateway_port);
    ~ServerChild();
    // Waits for the process to end; gives "<result> <key> <message>".
    std::string finish();

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
};
