// Second reference for small calls: a request/reply of 100-byte messages
// through a broker (ROUTER in front, DEALER behind, joined by zmq_proxy),
// the usual way to put a message broker between callers and servers.
//
//   zmq_reqrep broker PORTFILE   bind both sides on 127.0.0.1 (free ports),
//                                write "FRONT BACK" to PORTFILE, run the
//                                proxy until killed
//   zmq_reqrep server BACK       REP socket connected to the broker's back;
//                                answers each message with the same bytes
//   zmq_reqrep client FRONT ROUNDS
//                                REQ socket connected to the broker's front;
//                                ROUNDS round trips, every answer checked;
//                                prints "calls=N seconds=S per_second=R"
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMessageBytes = 100;
constexpr std::size_t kEndpointBytes = 256;
constexpr long kMaxRounds = 100000000;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "zmq_reqrep: %s: %s\n", what, zmq_strerror(zmq_errno()));
    std::exit(1);
}

std::string endpoint_of(int port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// Binds to a free loopback port and returns the port the system chose.
int bind_any(void *socket) {
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0) die("bind");
    char endpoint[kEndpointBytes];
    std::size_t size = sizeof endpoint;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) die("last endpoint");
    const char *colon = std::strrchr(endpoint, ':');
    return colon == nullptr ? 0 : std::atoi(colon + 1);
}

void write_ports(const char *port_file, int front, int back) {
    const std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) die("port file");
    std::fprintf(f, "%d %d\n", front, back);
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), port_file) != 0) die("port file");
}

int broker(void *context, const char *port_file) {
    void *front = zmq_socket(context, ZMQ_ROUTER);
    void *back = zmq_socket(context, ZMQ_DEALER);
    if (front == nullptr || back == nullptr) die("socket");
    const int front_port = bind_any(front);
    const int back_port = bind_any(back);
    write_ports(port_file, front_port, back_port);
    zmq_proxy(front, back, nullptr);  // returns only when the context ends
    return 0;
}

int server(void *context, int back_port) {
    void *rep = zmq_socket(context, ZMQ_REP);
    if (rep == nullptr || zmq_connect(rep, endpoint_of(back_port).c_str()) != 0) die("connect");
    char message[kMessageBytes];
    for (;;) {
        const int n = zmq_recv(rep, message, sizeof message, 0);
        if (n < 0) die("recv");
        const std::size_t size =
            static_cast<std::size_t>(n) < sizeof message ? static_cast<std::size_t>(n) : sizeof message;
        if (zmq_send(rep, message, size, 0) < 0) die("send");
    }
}

int client(void *context, int front_port, long rounds) {
    void *req = zmq_socket(context, ZMQ_REQ);
    if (req == nullptr || zmq_connect(req, endpoint_of(front_port).c_str()) != 0) die("connect");
    char message[kMessageBytes], answer[kMessageBytes];
    std::memset(message, 'x', sizeof message);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        std::snprintf(message, sizeof message, "%015ld", i);
        if (zmq_send(req, message, sizeof message, 0) < 0) die("send");
        const int n = zmq_recv(req, answer, sizeof answer, 0);
        if (n < 0) die("recv");
        if (static_cast<std::size_t>(n) != sizeof message ||
            std::memcmp(message, answer, sizeof message) != 0) {
            std::fprintf(stderr, "zmq_reqrep: round %ld: wrong answer\n", i);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    zmq_close(req);
    std::printf("calls=%ld seconds=%.6f per_second=%.1f\n", rounds, seconds,
                static_cast<double>(rounds) / seconds);
    return 0;
}

// A port argument: 1..65535, nothing else.
int port_of(const char *text) {
    char *end = nullptr;
    const long port = std::strtol(text, &end, 10);
    return (*text != '\0' && *end == '\0' && port > 0 && port <= 65535) ? static_cast<int>(port) : 0;
}

}  // namespace

int main(int argc, char **argv) {
    void *context = zmq_ctx_new();
    if (context == nullptr) die("context");
    if (argc == 3 && std::strcmp(argv[1], "broker") == 0) return broker(context, argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "server") == 0 && port_of(argv[2]) != 0)
        return server(context, port_of(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "client") == 0 && port_of(argv[2]) != 0) {
        char *end = nullptr;
        const long rounds = std::strtol(argv[3], &end, 10);
        if (*end == '\0' && rounds > 0 && rounds <= kMaxRounds)
            return client(context, port_of(argv[2]), rounds);
    }
    std::fprintf(stderr, "usage: zmq_reqrep broker PORTFILE | server BACKPORT | client FRONTPORT ROUNDS\n");
    return 2;
}
