// A server inside the test process: registered through the real library
// (NymAccept or NymAcceptLenient), then serving calls on a thread of its own
// until its connection ends (the gateway stops). Helpers for the parameter
// and error records that the tests read.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nym.h"

class LibraryServer {
public:
    using AcceptFunction = ConnectionHandle (*)(char **);
    // Registers with args (args[0] is the program name); handle() is 0 when
    // the library refused, and the last error of this thread says why.
    LibraryServer(AcceptFunction accept, std::vector<std::string> args);
    ~LibraryServer();
    LibraryServer(const LibraryServer &) = delete;
    LibraryServer &operator=(const LibraryServer &) = delete;

    ConnectionHandle handle() const { return handle_; }
    // Starts the thread that dispatches until NymDispatch gives non-zero.
    void serve();
    // Waits for that thread; call after the gateway has stopped.
    void join();
    // The calls served. A call counts once NymDispatch has returned, which
    // is after its caller may have had the reply.
    int served() const { return served_; }

private:
    ConnectionHandle handle_ = 0;
    std::thread thread_;
    std::atomic<int> served_{0};
};

// The arguments of a registration under destination (a TYPE=R destination
// of the configuration file), followed by extra.
std::vector<std::string> registration_args(const std::string &destination,
                                           const std::vector<std::string> &extra = {});

// The last error of this thread, whole and by field.
ErrorInfo last_error();
std::string last_error_text();

// A parameter list built from name/value pairs, with its end entry.
class ParameterList {
public:
    // Values to send.
    explicit ParameterList(const std::vector<std::pair<std::string, std::string>> &values);
    // Buffers of size bytes to receive into.
    ParameterList(const std::vector<std::string> &names, std::size_t size);
    ParameterEntry *entries() { return entries_.data(); }
    // The received value of entry index, trailing blanks dropped.
    std::string value(std::size_t index) const;

private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
    std::vector<ParameterEntry> entries_;
    void build();
};
