// A gateway for the library's TLS and credential tests, plain or TLS (an
// OpenSSL server on its own thread), on a loopback port the OS picks. It
// takes one connection at a time: the preamble, then OPEN, LOGON or
// REGISTER, answered as its script says; a caller it has opened gets every
// call echoed (the same tables, their lines in reverse order, REPLY_END OK).
// What it saw is kept for the test to check.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedGateway {
public:
    enum class Script {
        serve,               // OPENED, LOGON's OPENED, REGISTERED; then echo calls
        logon_wanted,        // OPEN: LOGON_WANTED, then CREDENTIALS: OPENED; then echo calls
        close_after_opened,  // OPENED, then close at once
        stall,               // OPENED, then read calls without ever answering
        silent,              // accept and answer nothing, not even the TLS handshake
        garbage,             // answer with an HTTP error, not the protocol, and close
        call_server,         // REGISTERED, SESSION, then one call of ECHO with table T1
    };

    struct Tls {
        bool on = false;
        std::string cert;  // PEM files of the gateway's certificate and key
        std::string key;
        std::string client_ca;  // when set: ask for a client certificate, verified with it
    };

    // address: the loopback address to listen on (another address only in
    // a network namespace of the test's own).
    ScriptedGateway(Script script, Tls tls, const std::string &address = "127.0.0.1");
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway &) = delete;
    ScriptedGateway &operator=(const ScriptedGateway &) = delete;

    std::uint16_t port() const { return port_; }

    // What the gateway saw on its last connection.
    struct Seen {
        bool tls_done = false;                         // the TLS handshake completed
        std::string tls_failure;                       // why it did not, from the gateway's side
        std::string client_cert_cn;                    // CN of the verified client certificate
        std::string server_name;                       // the name the client sent (SNI)
        std::uint16_t features = 0;                    // of the peer's preamble
        std::vector<std::string> frames;               // the type names of the frames, in order
        std::string program_id;                        // of OPEN or REGISTER
        std::string client, user, password, language;  // of LOGON or CREDENTIALS
        std::size_t records = 0;                       // TLS application data records received
        std::size_t record_bytes = 0;                  // their bytes on the wire
        std::size_t calls = 0;                         // calls echoed
        std::string reply_lines;                       // call_server: the bytes of the reply's tables
        bool reply_ok = false;                         // call_server: REPLY_END OK came
    };
    // call_server: the lines of table T1 in the call (width 1 .. 65536).
    void set_call_table(std::uint32_t width, std::string lines) {
        call_width_ = width;
        call_lines_ = std::move(lines);
    }
    // Waits until connections connections have ended (true), or timeout_ms.
    bool wait_connections(std::size_t connections, int timeout_ms);
    Seen seen();

private:
    struct Conn;
    void run();
    void serve(int fd);
    void converse(Conn &c, Seen &seen);
    bool echo_calls(Conn &c, Seen &seen);
    void call_server(Conn &c, Seen &seen);

    Script script_;
    Tls tls_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    void *context_ = nullptr;  // SSL_CTX of the TLS gateway
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t connections_ = 0;
    Seen seen_;
    std::uint32_t call_width_ = 1;
    std::string call_lines_;
};
