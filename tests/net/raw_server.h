// A server that speaks the protocol by hand, for replies the library would
// never send: it registers through the fake gateway, waits for one call and
// answers it with the given REPLY head, no table lines, and REPLY_END OK.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

class RawServer {
public:
    struct Table {
        std::string name;
        std::uint32_t type;
        std::uint32_t width;
        std::uint64_t lines;
    };
    // Connects and registers program_id; the reply goes out on its own
    // thread once the call has arrived.
    RawServer(const std::string &program_id, std::uint16_t gateway_port, std::vector<Table> reply);
    ~RawServer();

private:
    void answer_one_call();

    int fd_ = -1;
    std::vector<Table> reply_;
    std::thread thread_;
};
