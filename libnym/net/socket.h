// A TCP socket owned by one object, and connecting with a bounded time.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "status.h"

namespace nym::net {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// Connects to host:port, trying each address the name resolves to, each for
// at most timeout_ms. The socket that comes back blocks and sends at once
// (no Nagle delay). A failure names the address and what went wrong, e.g.
// "connection to 127.0.0.1:48300 refused". unreachable, when given, tells
// whether the host's name resolved and every address failed in a way that
// may pass (refused, reset, unreachable, timed out): worth trying again.
Status connect_tcp(const std::string &host, std::uint16_t port, int timeout_ms, Socket &out,
                   bool *unreachable = nullptr);

// True for an address of this machine's loopback: 127.0.0.0/8, ::1 and
// 127.x mapped into IPv6 (::ffff:127.x.y.z).
bool is_loopback_address(const sockaddr *address, socklen_t length);
// True when the connected socket fd's peer has a loopback address.
bool connected_to_loopback(int fd);

// "host:port", with brackets around an IPv6 address.
std::string address_text(const std::string &host, std::uint16_t port);

}  // namespace nym::net
