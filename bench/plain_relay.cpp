// Reference programs for the round-trip benchmark: the same bytes moved over
// TCP through a plain copying relay, with no protocol at all.
//
//   plain_relay relay PORTFILE TARGET_PORT  listen on 127.0.0.1:0, write the
//                                           port to PORTFILE, relay one
//                                           connection to TARGET_PORT both ways
//   plain_relay echo PORTFILE OUTFILE       listen, receive all bytes of one
//                                           connection, write them to OUTFILE,
//                                           then send them back
//   plain_relay send PORT INFILE OUTFILE    send INFILE, half-close, write what
//                                           comes back to OUTFILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Three modes form a pipeline: send connects to relay, relay connects to echo, and the bytes
// return the same way. End of data is signalled only by half-closing a socket, so each stage has
// to pass that on for the next to finish. Any setup or write failure that is detected ends the
// process through die.
constexpr std::size_t kBuffer = std::size_t{1} << 20;

// Prints errno, so call it directly after the failing call, before anything else can overwrite it.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "plain_relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int listen_any(const char *port_file) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, which lets the system pick a free port; getsockname then reads
    // back the one chosen.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) die("listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    // The rename makes the port file appear whole, so a script waiting for it can't read a partial
    // number. The socket is already listening by then, so a client may connect before accept is
    // reached.
    std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) die("port file");
    std::fprintf(f, "%d\n", ntohs(a.sin_port));
    std::fclose(f);
    std::rename(tmp.c_str(), port_file);
    return fd;
}

int connect_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("connect");
    return fd;
}

// Repeats after short writes: with 1048576 bytes to send and 65536 taken, p moves on and 983040
// remain. On false, errno describes the failure and part of the data may already be sent.
bool write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies a→b and b→a until both directions have ended.
void relay(int a, int b) {
    // One buffer serves both directions because each read is written out in full before the next
    // read.
    std::vector<char> buf(kBuffer);
    bool open_ab = true, open_ba = true;
    while (open_ab || open_ba) {
        // A finished direction asks for no events; otherwise its end of file would stay readable
        // and poll would return at once every time.
        pollfd p[2] = {{a, static_cast<short>(open_ab ? POLLIN : 0), 0},
                       {b, static_cast<short>(open_ba ? POLLIN : 0), 0}};
        if (poll(p, 2, -1) < 0) die("poll");
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t r = read(from, buf.data(), buf.size());
            if (r <= 0) {
                // Closes only the sending half, so the opposite direction can still carry the
                // reply.
                shutdown(to, SHUT_WR);
                (i == 0 ? open_ab : open_ba) = false;
            } else if (!write_all(to, buf.data(), static_cast<std::size_t>(r))) {
                die("relay write");
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: plain_relay relay PORTFILE TARGET_PORT | echo PORTFILE OUTFILE | send PORT IN OUT\n");
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "relay") {
        int l = listen_any(argv[2]);
        int c = accept(l, nullptr, nullptr);
        // The target is contacted only once a client has arrived, so it must be listening by then.
        int t = connect_port(std::atoi(argv[3]));
        relay(c, t);
        return 0;
    }
    if (mode == "echo") {
        int l = listen_any(argv[2]);
        int c = accept(l, nullptr, nullptr);
        // Store everything, write it to the file in large writes, send it back.
        std::vector<char> data;
        std::vector<char> buf(kBuffer);
        for (;;) {
            ssize_t r = read(c, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            data.insert(data.end(), buf.data(), buf.data() + r);
        }
        FILE *f = std::fopen(argv[3], "wb");
        // fclose is checked too, since buffered bytes may fail only when flushed.
        if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
            die("write file");
        // Replying after the file is closed means OUTFILE is complete before the sender sees any
        // data back.
        if (!write_all(c, data.data(), data.size())) die("echo write");
        close(c);
        return 0;
    }
    if (mode == "send" && argc >= 5) {
        int s = connect_port(std::atoi(argv[2]));
        FILE *in = std::fopen(argv[3], "rb");
        FILE *out = std::fopen(argv[4], "wb");
        if (in == nullptr || out == nullptr) die("open");
        std::vector<char> buf(kBuffer);
        std::size_t n;
        // A 2.5 MiB file goes out as two full buffers and one of 512 KiB. Nothing is read back
        // meanwhile, which works because echo holds its reply until input ends.
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
            if (!write_all(s, buf.data(), n)) die("send");
        // Without this half-close echo would keep waiting for input while this side waits for the
        // reply.
        shutdown(s, SHUT_WR);
        for (;;) {
            ssize_t r = read(s, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(r), out) != static_cast<std::size_t>(r))
                die("write out");
        }
        if (std::fclose(out) != 0) die("close out");
        return 0;
    }
    std::fprintf(stderr, "plain_relay: unknown mode %s\n", argv[1]);
    return 2;
}
