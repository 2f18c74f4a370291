// The reference for small calls: 100-byte messages over TCP, answered one
// at a time, with no protocol. Run through `plain_relay relay` so that the
// path has the same hops as a call through nymgw.
//
//   pingpong echo PORTFILE        listen on 127.0.0.1:0, write the port to
//                                 PORTFILE, answer each 100-byte message of
//                                 one connection with the same bytes
//   pingpong ping PORT ROUNDS     ROUNDS round trips; prints "calls=N
//                                 seconds=S per_second=R p50_us=P
//                                 p99_us=Q"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_stats.h"

namespace {

// Messages carry no length or end mark, so both sides find the boundaries by counting this many
// bytes.
constexpr std::size_t kMessageBytes = 100;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "pingpong: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Turns off Nagle's algorithm, which could hold a small message back until earlier data is
// acknowledged and so add waiting time to the round trips.
void no_delay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// TCP keeps no message boundaries: 100 bytes may arrive as 60 and then 40, so p and n move on by
// what each read gave. An interrupted read is repeated. End of stream and errors both give false,
// even when part of a message has already been stored in p.
bool read_exactly(int fd, char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The sending counterpart: a write may take only part of the data, and the loop goes on with the
// rest.
bool write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int echo(const char *port_file) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0) die("listen");
    socklen_t len = sizeof a;
    // The port was left at 0, so bind picked a free one; this reads the chosen number back into a.
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    // The port is written under a temporary name and then renamed, so a process waiting for
    // PORTFILE never reads it half written. The socket is already listening by then, so a client
    // may connect before accept is reached.
    const std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) die("port file");
    std::fprintf(f, "%d\n", ntohs(a.sin_port));
    std::fclose(f);
    std::rename(tmp.c_str(), port_file);
    const int c = accept(l, nullptr, nullptr);
    if (c < 0) die("accept");
    no_delay(c);
    char message[kMessageBytes];
    // The peer closing its connection ends this loop and is the normal way out.
    while (read_exactly(c, message, sizeof message))
        if (!write_all(c, message, sizeof message)) die("write");
    return 0;
}

int ping(int port, long rounds) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("connect");
    no_delay(s);
    char message[kMessageBytes], answer[kMessageBytes];
    std::memset(message, 'x', sizeof message);
    bench::Latencies latencies(rounds);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        // Overwrites only the first 16 bytes, 15 digits and the terminating zero; the other 84
        // stay 'x'. Round 7 sends "000000000000007", so an answer left over from another round
        // fails the comparison.
        std::snprintf(message, sizeof message, "%015ld", i);
        const auto sent = bench::Clock::now();
        if (!write_all(s, message, sizeof message) || !read_exactly(s, answer, sizeof answer))
            die("round trip");
        // Taken before the comparison, so checking the answer is not part of the round's latency,
        // though it does count in the total seconds.
        latencies.add(bench::Clock::now() - sent);
        if (std::memcmp(message, answer, sizeof message) != 0) {
            std::fprintf(stderr, "pingpong: round %ld: wrong answer\n", i);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(s);
    std::printf("calls=%ld seconds=%.6f per_second=%.1f p50_us=%.1f p99_us=%.1f\n", rounds, seconds,
                static_cast<double>(rounds) / seconds, latencies.percentile(0.50),
                latencies.percentile(0.99));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "echo") == 0) return echo(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "ping") == 0) {
        // Text that is not a number gives 0 and ends in the usage message.
        const long rounds = std::strtol(argv[3], nullptr, 10);
        if (rounds > 0) return ping(std::atoi(argv[2]), rounds);
    }
    std::fprintf(stderr, "usage: pingpong echo PORTFILE | pingpong ping PORT ROUNDS\n");
    return 2;
}
