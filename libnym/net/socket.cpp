#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "errors.h"
#include "wait.h"

namespace nym::net {
namespace {

std::string numeric_address(const sockaddr *sa, socklen_t len) {
    // Preset so that a failed lookup that leaves the buffers untouched still gives printable text.
    char host[NI_MAXHOST] = "?";
    char serv[NI_MAXSERV] = "?";
    getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string h = host;
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + serv;
}

std::string connect_failure_text(const std::string &where, int error) {
    switch (error) {
        case ECONNREFUSED:
            return "connection to " + where + " refused";
        case ETIMEDOUT:
            return "connection to " + where + " timed out";
        case ENETUNREACH:
        case EHOSTUNREACH:
            return "connection to " + where + ": host unreachable";
        default:
            return "connection to " + where + " failed: " + std::strerror(error);
    }
}

// Waits for a non-blocking connect; gives 0 or the errno of the failure,
// ECANCELED when the thread's wait check ended the wait.
int finish_connect(int fd, int timeout_ms) {
    const auto deadline = WaitClock::now() + std::chrono::milliseconds(timeout_ms);
    switch (wait_for(fd, POLLOUT, true, deadline, -1)) {
        case Waited::ready:
            break;
        case Waited::timed_out:
            return ETIMEDOUT;
        case Waited::cancelled:
            return ECANCELED;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

int try_address(const addrinfo *ai, int timeout_ms, Socket &out) {
    // A local owner: out is assigned only after full success, and the errno returned on failure is
    // read before s closes.
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s.is_open()) return errno;
    int error = 0;
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
        error = errno == EINPROGRESS ? finish_connect(s.fd(), timeout_ms) : errno;
    }
    if (error != 0) return error;
    // Only O_NONBLOCK is removed; the other status flags stay as they were.
    const int flags = fcntl(s.fd(), F_GETFL);
    if (flags < 0 || fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    const int one = 1;
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    out = std::move(s);
    return 0;
}

}  // namespace

Socket &Socket::operator=(Socket &&other) noexcept {
    // Without this test a move onto itself would close the descriptor and lose it.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless, such as the destructor's after an explicit call.
    fd_ = -1;
}

bool is_loopback_address(const sockaddr *address, socklen_t length) {
    if (address == nullptr) return false;
    // The length is checked before the cast, so a truncated address is not read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the first octet.
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

bool connected_to_loopback(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A socket without a peer counts as not loopback.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return false;
    return is_loopback_address(reinterpret_cast<const sockaddr *>(&peer), length);
}

std::string address_text(const std::string &host, std::uint16_t port) {
    // A colon can only mean an IPv6 literal here: "::1" with port 80 gives "[::1]:80".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Status connect_tcp(const std::string &host, std::uint16_t port, int timeout_ms, Socket &out,
                   bool *unreachable) {
    out.close();
    if (unreachable != nullptr) *unreachable = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        return Status::fail(key::communication,
                            "cannot resolve host " + address_text(host, port) + ": " + gai_strerror(rc));
    }
    std::string failures;
    bool passing = true;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        const int error = try_address(ai, timeout_ms, out);
        if (error == 0) break;
        if (error == ECANCELED) {
            const std::string where = numeric_address(ai->ai_addr, ai->ai_addrlen);
            freeaddrinfo(list);
            return Status::fail(key::cancelled, "cancelled while connecting to " + where);
        }
        passing = passing && (error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED ||
                              error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH ||
                              error == EHOSTDOWN || error == ENETDOWN);
        std::string text = connect_failure_text(numeric_address(ai->ai_addr, ai->ai_addrlen), error);
        if (error == ETIMEDOUT) text += " after " + std::to_string(timeout_ms) + " ms";
        failures += failures.empty() ? text : "; " + text;
    }
    freeaddrinfo(list);
    if (out.is_open()) return {};
    if (unreachable != nullptr) *unreachable = passing;
    return Status::fail(key::communication, failures);
}

}  // namespace nym::net
