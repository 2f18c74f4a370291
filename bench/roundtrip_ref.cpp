// The reference for the table round trip (bench/roundtrip.sh): the same work
// as nymcall -> nymgw -> nymfiler -> nymgw -> nymcall, done by two small
// programs with no protocol at all, connected through `plain_relay relay`.
//
//   roundtrip_ref store PORTFILE OUTFILE
//       listen on 127.0.0.1 (port of the system's choice, written to
//       PORTFILE), take one connection, receive every byte and keep it in
//       memory, write it all to OUTFILE in large writes, send it back and
//       close.
//   roundtrip_ref call PORT INFILE OUTFILE [WIDTH]
//       read INFILE line by line with fgets (4000-byte buffer) into records
//       of WIDTH bytes (default 80): the text up to the newline (or a NUL),
//       cut to WIDTH or filled up with blanks, as a table of that width
//       holds it; send the records to 127.0.0.1:PORT as they are read,
//       half-close, and write what comes back to OUTFILE in large writes.
//
// Both outputs are then the input's records, WIDTH bytes each with nothing
// between them: the same bytes nymfiler's file and nymcall's w= file hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kLineBuffer = 4000;                 // fgets buffer, as a table file reader uses
constexpr std::size_t kSendChunk = std::size_t{1} << 20;  // records gathered before a send
constexpr std::size_t kStoreChunk = std::size_t{16} << 20;
constexpr std::size_t kWriteChunk = std::size_t{4} << 20;  // what comes back, per file write
constexpr std::size_t kMaxWidth = 65536;

[[noreturn]] void die(const char *what, const char *detail = nullptr) {
    std::fprintf(stderr, "roundtrip_ref: %s%s%s: %s\n", what, detail ? " " : "", detail ? detail : "",
                 std::strerror(errno));
    std::exit(1);
}

bool parse_number(const char *text, unsigned long min, unsigned long max, unsigned long &out) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = static_cast<unsigned long>(v);
    return true;
}

void write_all(int fd, const char *p, std::size_t n, const char *what) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die(what);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads until BUF is full or the peer has finished sending; returns the
// bytes read (fewer than N only at the end).
std::size_t read_full(int fd, char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("receive");
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

int listen_loopback(const char *port_file) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) die("listen");
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) die("getsockname");
    // Written under another name and renamed, so a reader never sees half a port.
    const std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) die("port file", tmp.c_str());
    std::fprintf(f, "%d\n", ntohs(a.sin_port));
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), port_file) != 0) die("port file", port_file);
    return fd;
}

int connect_loopback(unsigned long port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("connect");
    return fd;
}

int create_file(const char *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create", path);
    return fd;
}

// The data is kept in fixed chunks of kStoreChunk bytes, taken as they are
// needed: nothing is copied to grow, and at most one chunk is unused.
int store(const char *port_file, const char *out_path) {
    const int l = listen_loopback(port_file);
    const int c = accept(l, nullptr, nullptr);
    if (c < 0) die("accept");
    close(l);
    std::vector<std::unique_ptr<char[]>> chunks;
    std::size_t last_fill = 0;
    for (;;) {
        chunks.emplace_back(new char[kStoreChunk]);
        last_fill = read_full(c, chunks.back().get(), kStoreChunk);
        if (last_fill < kStoreChunk) break;
    }
    const auto fill_of = [&](std::size_t i) { return i + 1 == chunks.size() ? last_fill : kStoreChunk; };
    const int out = create_file(out_path);
    for (std::size_t i = 0; i < chunks.size(); ++i) write_all(out, chunks[i].get(), fill_of(i), "write file");
    if (close(out) != 0) die("close", out_path);
    for (std::size_t i = 0; i < chunks.size(); ++i) write_all(c, chunks[i].get(), fill_of(i), "send back");
    close(c);
    return 0;
}

int call(unsigned long port, const char *in_path, const char *out_path, std::size_t width) {
    FILE *in = std::fopen(in_path, "r");
    if (in == nullptr) die("open", in_path);
    const int out = create_file(out_path);
    const int s = connect_loopback(port);

    // Whole records per send, at least one.
    const std::size_t per_send = width >= kSendChunk ? 1 : kSendChunk / width;
    std::vector<char> records(per_send * width);
    std::size_t filled = 0;
    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') --len;
        if (len > width) len = width;
        char *rec = records.data() + filled * width;
        std::memcpy(rec, line, len);
        std::memset(rec + len, ' ', width - len);
        if (++filled == per_send) {
            write_all(s, records.data(), filled * width, "send");
            filled = 0;
        }
    }
    if (std::ferror(in)) die("read", in_path);
    std::fclose(in);
    write_all(s, records.data(), filled * width, "send");
    if (shutdown(s, SHUT_WR) != 0) die("shutdown");

    std::vector<char> back(kWriteChunk);
    for (;;) {
        const std::size_t n = read_full(s, back.data(), back.size());
        write_all(out, back.data(), n, "write file");
        if (n < back.size()) break;
    }
    close(s);
    if (close(out) != 0) die("close", out_path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    unsigned long port = 0, width = 80;
    if (mode == "store" && argc == 4) return store(argv[2], argv[3]);
    if (mode == "call" && (argc == 5 || argc == 6) && parse_number(argv[2], 1, 65535, port) &&
        (argc == 5 || parse_number(argv[5], 1, kMaxWidth, width)))
        return call(port, argv[3], argv[4], width);
    std::fprintf(stderr,
                 "usage: roundtrip_ref store PORTFILE OUTFILE\n"
                 "       roundtrip_ref call PORT INFILE OUTFILE [WIDTH]   (PORT 1..65535, WIDTH 1..%zu)\n",
                 kMaxWidth);
    return 2;
}
