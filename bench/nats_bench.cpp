// The NATS side of the comparison benchmarks: request-reply through a
// nats-server with the C client, the same user work as the nym side (15
// characters and an 80-byte line each way), every answer checked.
//
//   nats_bench respond URL SUBJECT QUEUE
//       a responder in queue group QUEUE answering each request on SUBJECT
//       with the same bytes, until killed
//   nats_bench call URL SUBJECT CALLS
//       CALLS requests back to back over one connection; prints "calls=N
//       seconds=S per_second=R p50_us=A p99_us=B"
//   nats_bench crowd URL SUBJECT CALLERS SECONDS
//       CALLERS processes, each with its own connection, connected first,
//       then making requests back to back for SECONDS; prints "callers=N
//       calls=M failed=F seconds=S per_second=R"
//
// Both sides send each message as soon as it is written (no batching by
// the client's flusher), which is what request-reply wants.
// Exit status 0 only when every answer was right.
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_stats.h"

namespace {

constexpr int kLineWidth = 80;
constexpr int kValueBytes = 15;
constexpr int kMessageBytes = kValueBytes + kLineWidth;
constexpr std::int64_t kRequestTimeoutMs = 30000;
constexpr std::int64_t kConnectTimeoutMs = 10000;

[[noreturn]] void die(const char *what, natsStatus s) {
    std::fprintf(stderr, "nats_bench: %s: %s\n", what, natsStatus_GetText(s));
    std::exit(1);
}

long number_of(const char *text, long most) {
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return (*text >= '0' && *text <= '9' && *end == '\0' && n > 0 && n <= most) ? n : 0;
}

natsConnection *connect(const char *url) {
    natsOptions *options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK) s = natsOptions_SetURL(options, url);
    if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, kConnectTimeoutMs);
    natsConnection *connection = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (s != NATS_OK) die("connect", s);
    return connection;
}

int respond(const char *url, const char *subject, const char *queue) {
    natsConnection *connection = connect(url);
    natsSubscription *subscription = nullptr;
    natsStatus s = natsConnection_QueueSubscribeSync(&subscription, connection, subject, queue);
    if (s != NATS_OK) die("subscribe", s);
    // The subscription reaches the server before anyone is told it is there.
    s = natsConnection_Flush(connection);
    if (s != NATS_OK) die("flush", s);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        natsMsg *message = nullptr;
        s = natsSubscription_NextMsg(&message, subscription, 60000);
        if (s == NATS_TIMEOUT) continue;
        if (s != NATS_OK) die("receive", s);
        const char *reply = natsMsg_GetReply(message);
        if (reply != nullptr) {
            s = natsConnection_Publish(connection, reply, natsMsg_GetData(message),
                                       natsMsg_GetDataLength(message));
            if (s != NATS_OK) die("reply", s);
        }
        natsMsg_Destroy(message);
    }
}

// One checked request of VALUE (15 characters) and an 80-byte line.
bool request(natsConnection *connection, const char *subject, const char *value) {
    char data[kMessageBytes];
    std::memcpy(data, value, kValueBytes);
    std::memset(data + kValueBytes, 'x', kLineWidth);
    natsMsg *reply = nullptr;
    const natsStatus s =
        natsConnection_Request(&reply, connection, subject, data, kMessageBytes, kRequestTimeoutMs);
    if (s != NATS_OK) {
        std::fprintf(stderr, "nats_bench: request: %s\n", natsStatus_GetText(s));
        return false;
    }
    const bool right = natsMsg_GetDataLength(reply) == kMessageBytes &&
                       std::memcmp(natsMsg_GetData(reply), data, kMessageBytes) == 0;
    natsMsg_Destroy(reply);
    if (!right) std::fprintf(stderr, "nats_bench: a request was answered wrongly\n");
    return right;
}

int call(const char *url, const char *subject, long calls) {
    natsConnection *connection = connect(url);
    char value[48];
    bench::Latencies latencies(calls);
    const auto start = bench::Clock::now();
    for (long i = 0; i < calls; ++i) {
        bench::format_value(value, 0, i);
        const auto call_start = bench::Clock::now();
        if (!request(connection, subject, value)) return 1;
        latencies.add(bench::Clock::now() - call_start);
    }
    const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    natsConnection_Destroy(connection);
    bench::print_run(calls, seconds, latencies);
    return 0;
}

int crowd(const char *url, const char *subject, long callers, long seconds) {
    // The client library is started in each caller process, never before
    // the fork.
    const bench::CrowdOutcome outcome =
        bench::run_crowd(callers, static_cast<double>(seconds), [&](bench::CrowdCaller &me) {
            natsConnection *connection = connect(url);
            char value[48];
            me.ready_and_wait();
            for (long i = 0; me.running(); ++i) {
                bench::format_value(value, me.index(), i);
                if (!request(connection, subject, value)) return 1;
                me.answered();
            }
            natsConnection_Destroy(connection);
            return 0;
        });
    bench::print_crowd(outcome);
    return outcome.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "respond" && argc == 5) return respond(argv[2], argv[3], argv[4]);
    if (mode == "call" && argc == 5 && number_of(argv[4], 100000000) != 0)
        return call(argv[2], argv[3], number_of(argv[4], 100000000));
    if (mode == "crowd" && argc == 6 && number_of(argv[4], 10000) != 0 && number_of(argv[5], 3600) != 0)
        return crowd(argv[2], argv[3], number_of(argv[4], 10000), number_of(argv[5], 3600));
    std::fprintf(stderr,
                 "usage: nats_bench respond URL SUBJECT QUEUE | call URL SUBJECT CALLS |\n"
                 "       crowd URL SUBJECT CALLERS SECONDS\n");
    return 2;
}
