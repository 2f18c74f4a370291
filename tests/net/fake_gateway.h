// A minimal gateway for loopback tests of the library: it takes one server's
// registration and one caller's OPEN, pairs them and copies bytes both ways
// until either side closes, then closes both. It uses only sockets and the
// protocol module, so it may run on its own thread beside the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class FakeGateway {
public:
    enum class Behaviour {
        relay,          // pair and relay
        refuse_open,    // answer OPEN with REFUSED
        garbage,        // answer anything with bytes that are not the preamble
        close_session,  // answer OPEN with OPENED, then close both at once
    };

    // Listens on 127.0.0.1 at an ephemeral port; nothing runs yet, so a
    // process may still fork safely.
    FakeGateway();
    ~FakeGateway();

    std::uint16_t port() const { return port_; }
    // Before start: offer these codecs in the preamble and name them as the
    // session's in OPENED and SESSION (default none: empty OPENED/SESSION).
    void set_codecs(std::uint8_t codecs) { codecs_ = codecs; }
    void start(Behaviour behaviour);
    // Waits until a server has registered; false after timeout_ms.
    bool wait_registered(int timeout_ms);
    // The program ID of the registration.
    std::string program_id();

    // What the relay saw of one side's frames (valid after the session).
    struct Traffic {
        std::size_t table_data_frames = 0;
        std::size_t packed_frames = 0;  // TABLE_DATA with a codec flag
        std::uint8_t call_flags = 0;    // flags of the last CALL
        std::size_t largest_payload = 0;
        std::size_t bytes = 0;
    };
    Traffic caller_traffic();
    Traffic server_traffic();

private:
    void run(Behaviour behaviour);
    bool handshake(int fd, std::string &type_name, std::string &program_id);
    void relay(int caller, int server);
    // Frame boundaries in one side's byte stream.
    struct FrameCounter {
        Traffic traffic;
        std::uint8_t header[8] = {};
        std::size_t header_have = 0;
        std::size_t payload_left = 0;
    };
    void count_frames(FrameCounter &counter, const std::uint8_t *data, std::size_t size);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::uint8_t codecs_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable registered_cv_;
    int server_fd_ = -1;
    std::string program_id_;
    bool stopping_ = false;
    FrameCounter caller_count_;
    FrameCounter server_count_;
};
