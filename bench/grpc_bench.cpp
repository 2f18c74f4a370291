// The gRPC side of the comparison benchmarks: the same user work as the nym
// side, done with gRPC's synchronous C++ API directly from client to server
// on loopback (no gateway), every answer checked.
//
//   grpc_bench serve PORTFILE
//       a synchronous server on 127.0.0.1 (port of the system's choice,
//       written to PORTFILE) answering Echo and WriteFile until killed
//   grpc_bench call PORT CALLS
//       CALLS Echo calls back to back over one channel: 15 characters and an
//       80-byte line each way; prints "calls=N seconds=S per_second=R
//       p50_us=A p99_us=B"
//   grpc_bench once PORT
//       one Echo call from a fresh process: the minimal client
//   grpc_bench crowd PORT CALLERS SECONDS
//       CALLERS processes, each with its own channel, connected first, then
//       calling Echo back to back for SECONDS; prints "callers=N calls=M
//       failed=F seconds=S per_second=R"
//   grpc_bench stream PORT INFILE SERVERFILE [WIDTH]
//       reads INFILE with fgets into WIDTH-byte records (default 80; the
//       text up to the newline, cut or filled up with blanks, as a table
//       holds it) and streams them in 256 KiB messages to WriteFile, which
//       writes them to SERVERFILE and answers with the bytes written;
//       prints "bytes=N"
//
// Exit status 0 only when every answer was right.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "call_stats.h"
#include "peer_bench.grpc.pb.h"

namespace {

constexpr std::size_t kLineWidth = 80;
constexpr std::size_t kLineBuffer = 4000;
constexpr std::size_t kMessageBytes = std::size_t{256} << 10;
constexpr std::size_t kMaxWidth = 65536;
constexpr auto kCallDeadline = std::chrono::seconds(30);
constexpr auto kStreamDeadline = std::chrono::minutes(10);

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "grpc_bench: %s\n", what.c_str());
    std::exit(1);
}

long number_of(const char *text, long most) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return (*text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && n > 0 && n <= most) ? n : 0;
}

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

class BenchService final : public peerbench::Bench::Service {
    grpc::Status Echo(grpc::ServerContext *, const peerbench::EchoRequest *request,
                      peerbench::EchoReply *reply) override {
        reply->set_out(request->in());
        reply->set_line(request->line());
        return grpc::Status::OK;
    }

    grpc::Status WriteFile(grpc::ServerContext *, grpc::ServerReader<peerbench::TableChunk> *reader,
                           peerbench::WriteStatus *status) override {
        peerbench::TableChunk chunk;
        if (!reader->Read(&chunk)) return {grpc::StatusCode::INVALID_ARGUMENT, "no message"};
        if (chunk.file().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "no file name"};
        const int fd = open(chunk.file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            status->set_error("cannot create " + chunk.file() + ": " + std::strerror(errno));
            return grpc::Status::OK;
        }
        std::uint64_t written = 0;
        bool ok = true;
        do {
            ok = write_all(fd, chunk.records().data(), chunk.records().size());
            written += chunk.records().size();
        } while (ok && reader->Read(&chunk));
        if (close(fd) != 0) ok = false;
        if (!ok) status->set_error("writing " + std::string(std::strerror(errno)));
        status->set_bytes_written(written);
        return grpc::Status::OK;
    }
};

int serve(const char *port_file) {
    BenchService service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) die("cannot listen on 127.0.0.1");
    // Written under another name and renamed, so a reader never sees half a port.
    const std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), port_file) != 0)
        die(std::string("cannot write ") + port_file);
    server->Wait();
    return 0;
}

std::unique_ptr<peerbench::Bench::Stub> connect(long port) {
    grpc::ChannelArguments args;
    // Each channel its own connection, never one shared with another channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + kCallDeadline))
        die("cannot connect to 127.0.0.1:" + std::to_string(port));
    return peerbench::Bench::NewStub(channel);
}

// One checked Echo call of VALUE (15 characters) and LINE.
bool echo(peerbench::Bench::Stub &stub, const char *value, const std::string &line) {
    peerbench::EchoRequest request;
    request.set_in(value, 15);
    request.set_line(line);
    peerbench::EchoReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    const grpc::Status status = stub.Echo(&context, request, &reply);
    if (!status.ok()) {
        std::fprintf(stderr, "grpc_bench: Echo: %s\n", status.error_message().c_str());
        return false;
    }
    if (reply.out() != request.in() || reply.line() != line) {
        std::fprintf(stderr, "grpc_bench: Echo answered wrongly\n");
        return false;
    }
    return true;
}

int call(long port, long calls) {
    const auto stub = connect(port);
    const std::string line(kLineWidth, 'x');
    char value[48];
    bench::Latencies latencies(calls);
    const auto start = bench::Clock::now();
    for (long i = 0; i < calls; ++i) {
        bench::format_value(value, 0, i);
        const auto call_start = bench::Clock::now();
        if (!echo(*stub, value, line)) return 1;
        latencies.add(bench::Clock::now() - call_start);
    }
    const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
    bench::print_run(calls, seconds, latencies);
    return 0;
}

int once(long port) {
    grpc::ChannelArguments args;
    const auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                   grpc::InsecureChannelCredentials(), args);
    const auto stub = peerbench::Bench::NewStub(channel);
    char value[48];
    bench::format_value(value, 0, 1);
    return echo(*stub, value, std::string(kLineWidth, 'x')) ? 0 : 1;
}

int crowd(long port, long callers, long seconds) {
    // Nothing of gRPC is started in this process before the fork: every
    // caller process starts its own.
    const bench::CrowdOutcome outcome =
        bench::run_crowd(callers, static_cast<double>(seconds), [port](bench::CrowdCaller &me) {
            const auto stub = connect(port);
            const std::string line(kLineWidth, 'x');
            char value[48];
            me.ready_and_wait();
            for (long i = 0; me.running(); ++i) {
                bench::format_value(value, me.index(), i);
                if (!echo(*stub, value, line)) return 1;
                me.answered();
            }
            return 0;
        });
    bench::print_crowd(outcome);
    return outcome.failed == 0 ? 0 : 1;
}

int stream(long port, const char *in_path, const char *server_file, std::size_t width) {
    FILE *in = std::fopen(in_path, "r");
    if (in == nullptr) die(std::string("cannot open ") + in_path + ": " + std::strerror(errno));
    const auto stub = connect(port);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kStreamDeadline);
    peerbench::WriteStatus status;
    const std::unique_ptr<grpc::ClientWriter<peerbench::TableChunk>> writer(
        stub->WriteFile(&context, &status));
    peerbench::TableChunk chunk;
    chunk.set_file(server_file);
    std::string &records = *chunk.mutable_records();
    records.reserve(kMessageBytes);
    std::uint64_t sent = 0;
    bool writing = true;
    auto send = [&] {
        writing = writer->Write(chunk);
        sent += records.size();
        chunk.clear_file();
        records.clear();
    };
    std::string record(width, ' ');
    char line[kLineBuffer];
    while (writing && std::fgets(line, sizeof line, in) != nullptr) {
        // The text up to the newline (or a NUL), cut or blank-filled to WIDTH.
        const std::size_t text = std::min(std::strcspn(line, "\n"), width);
        std::memcpy(record.data(), line, text);
        std::memset(record.data() + text, ' ', width - text);
        std::size_t done = 0;
        while (writing && done < width) {
            const std::size_t part = std::min(width - done, kMessageBytes - records.size());
            records.append(record, done, part);
            done += part;
            if (records.size() == kMessageBytes) send();
        }
    }
    if (std::ferror(in)) die(std::string("reading ") + in_path);
    std::fclose(in);
    if (writing && !records.empty()) send();
    writer->WritesDone();
    const grpc::Status result = writer->Finish();
    if (!result.ok()) die("WriteFile: " + result.error_message());
    if (!status.error().empty()) die("WriteFile: " + status.error());
    if (status.bytes_written() != sent)
        die("WriteFile wrote " + std::to_string(status.bytes_written()) + " bytes of " +
            std::to_string(sent));
    std::printf("bytes=%llu\n", static_cast<unsigned long long>(sent));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    const long port = argc >= 3 ? number_of(argv[2], 65535) : 0;
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "call" && argc == 4 && port != 0 && number_of(argv[3], 100000000) != 0)
        return call(port, number_of(argv[3], 100000000));
    if (mode == "once" && argc == 3 && port != 0) return once(port);
    if (mode == "crowd" && argc == 5 && port != 0 && number_of(argv[3], 10000) != 0 &&
        number_of(argv[4], 3600) != 0)
        return crowd(port, number_of(argv[3], 10000), number_of(argv[4], 3600));
    if (mode == "stream" && (argc == 5 || argc == 6) && port != 0 &&
        (argc == 5 || number_of(argv[5], kMaxWidth) != 0))
        return stream(port, argv[3], argv[4],
                      argc == 6 ? static_cast<std::size_t>(number_of(argv[5], kMaxWidth)) : kLineWidth);
    std::fprintf(
        stderr,
        "usage: grpc_bench serve PORTFILE | call PORT CALLS | once PORT | crowd PORT CALLERS SECONDS |\n"
        "       stream PORT INFILE SERVERFILE [WIDTH]\n");
    return 2;
}
