// Many idle peers of one gateway from one process, for measuring what a
// connection costs the gateway: COUNT connections to ADDRESS:PORT, each
// sending the preamble and one REGISTER (a server that registers and then
// waits) or OPEN (a caller that opens PROGRAM and then makes no call) in a
// single write. The peers then read and drop whatever the gateway sends and
// stay silent, until SIGTERM or SIGINT.
//
//   idle_peers register|open PORT PROGRAM COUNT [ADDRESS]     default 127.0.0.1
//
// Prints "sent=N" once every connection has sent its frame (N less than
// COUNT when connecting failed), and "closed=K" when it ends (connections the
// gateway closed meanwhile). An idle registered server that never answers
// PING is dropped after the gateway's idle_timeout_ms, so a measurement must
// take less than that. Exit status 0 when every connection was made.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace {

constexpr long kMaxCount = 100000;
constexpr int kPollMs = 200;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

bool send_all(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const auto n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int usage() {
    std::fputs("usage: idle_peers register|open PORT PROGRAM COUNT [ADDRESS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) return usage();
    const std::string_view mode = argv[1];
    const long port = std::strtol(argv[2], nullptr, 10);
    const std::string_view program = argv[3];
    const long count = std::strtol(argv[4], nullptr, 10);
    const char *address = argc == 6 ? argv[5] : "127.0.0.1";
    if ((mode != "register" && mode != "open") || port < 1 || port > 65535 || count < 1 || count > kMaxCount)
        return usage();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return usage();

    // One descriptor per peer, and a few to spare.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(count) + 16) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 16);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    nym::proto::Bytes hello;
    const auto preamble = nym::proto::encode_preamble();
    hello.assign(preamble.begin(), preamble.end());
    const auto status = mode == "register" ? nym::proto::write_register(hello, program)
                                           : nym::proto::write_open(hello, program);
    if (!status.ok()) {
        std::fprintf(stderr, "idle_peers: program ID '%.*s' cannot be sent\n",
                     static_cast<int>(program.size()), program.data());
        return 2;
    }

    std::vector<pollfd> peers;
    peers.reserve(static_cast<std::size_t>(count));
    int failed = 0;
    for (long i = 0; i < count && !g_stop; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            std::fprintf(stderr, "idle_peers: socket: %s\n", std::strerror(errno));
            ++failed;
            break;
        }
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 ||
            !send_all(fd, hello.data(), hello.size())) {
            if (failed++ == 0)
                std::fprintf(stderr, "idle_peers: connection %ld: %s\n", i + 1, std::strerror(errno));
            close(fd);
            continue;
        }
        peers.push_back({fd, POLLIN, 0});
    }
    std::printf("sent=%zu\n", peers.size());
    std::fflush(stdout);

    // Read and drop until stopped; a peer the gateway closes is counted.
    long closed = 0;
    std::uint8_t buffer[4096];
    while (!g_stop) {
        const int ready = poll(peers.data(), peers.size(), kPollMs);
        if (ready < 0 && errno != EINTR) break;
        for (auto &peer : peers) {
            if (peer.fd < 0 || peer.revents == 0) continue;
            const auto n = recv(peer.fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                close(peer.fd);
                peer.fd = -1;  // poll skips it from now on
                ++closed;
            }
        }
    }
    for (const auto &peer : peers)
        if (peer.fd >= 0) close(peer.fd);
    std::printf("closed=%ld\n", closed);
    return failed == 0 ? 0 : 1;
}
