// What a flood of TLS handshakes with junk certificate lists costs the
// gateway, and what it does to a legitimate TLS registration meanwhile.
//
//   tls_flood PORT DIR GATEWAY_PID [REGISTRATIONS [RATE [SECONDS]]]
//
// DIR holds ca.pem (the CA of the gateway's tls_client_ca_file) and
// client.pem/client.key (a client certificate it signed, whose name may
// register PROGRAM "bench.flood"). The junk lists are made here: a
// self-signed leaf whose issuer is the CA's name, then junk certificates
// whose subject and issuer are the CA's name, all signed with one key of
// the flood's own (what an attacker without the CA's key can send).
//
// Steps, each measured by wall time per operation and by the gateway's CPU
// time (utime + stime of /proc/GATEWAY_PID/stat):
//   1. REGISTRATIONS legitimate TLS registrations one after the other
//      (connect, TLS handshake with the client certificate, preamble,
//      REGISTER, REGISTERED, close): the reference;
//   2. for each junk list (300 certificates, about 93 KB, and the most
//      that fits in the gateway's bound of 16 KiB): as many junk handshakes
//      one after the other, for the gateway's CPU per junk handshake;
//   3. for each junk list, the same registrations again while 4 threads
//      send its junk handshakes at RATE a second in all (default 30), for
//      at least SECONDS (default 3).
// Prints one line per figure and RESULT lines (key 18, TLS handshake flood).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kProgram = "bench.flood";
constexpr int kFloodThreads = 4;
constexpr int kSocketTimeoutS = 10;
// The junk list of the issue: 300 certificates, about 99 KB; and the bound
// of the gateway's certificate list, which a second list just fits.
constexpr int kHugeList = 300;
constexpr std::size_t kBoundBytes = 16 * 1024;

void check(bool ok, const char *what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(what);
    }
}

// The gateway's CPU time so far, in seconds.
double gateway_cpu(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    const auto end = text.rfind(')');
    check(end != std::string::npos, "cannot read the gateway's /proc stat");
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int connect_to(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0, "socket");
    timeval limit{kSocketTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

EVP_PKEY *new_key() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key != nullptr, "a new key");
    return key;
}

X509 *junk_cert(EVP_PKEY *key, const X509_NAME *ca_name, const char *cn, bool as_ca) {
    X509 *cert = X509_new();
    check(cert != nullptr, "a certificate");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "a serial");
    serial[0] &= 0x7f;
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    X509_set_version(cert, X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, ca_name);
    if (cn) {
        X509_NAME *name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1,
                                   -1, 0);
        X509_set_subject_name(cert, name);
        X509_NAME_free(name);
    } else {
        X509_set_subject_name(cert, ca_name);
    }
    if (as_ca) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "CA:TRUE");
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
    return cert;
}

// A client context that sends a junk list of count certificates (the
// leaf among them), and the list's size in DER.
SSL_CTX *junk_context(const X509_NAME *ca_name, int count, std::size_t &bytes) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    check(ctx != nullptr, "a context");
    EVP_PKEY *key = new_key();
    X509 *leaf = junk_cert(key, ca_name, "flood", false);
    check(SSL_CTX_use_certificate(ctx, leaf) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1, "the junk leaf");
    bytes = static_cast<std::size_t>(i2d_X509(leaf, nullptr));
    for (int i = 1; i < count; ++i) {
        X509 *junk = junk_cert(key, ca_name, nullptr, true);
        bytes += static_cast<std::size_t>(i2d_X509(junk, nullptr));
        check(SSL_CTX_add0_chain_cert(ctx, junk) == 1, "a junk certificate");
    }
    X509_free(leaf);
    EVP_PKEY_free(key);
    return ctx;
}

// The most junk certificates of bytes_each whose list fits in max_bytes:
// the handshake adds 3 bytes of length per certificate (and under TLS 1.3
// 2 of extensions), and a few for the list.
int list_within(std::size_t bytes_each, std::size_t max_bytes) {
    constexpr std::size_t kListBytes = 16, kPerCertificate = 5;
    return static_cast<int>((max_bytes - kListBytes) / (bytes_each + kPerCertificate));
}

// One TLS handshake with the junk list, until the gateway ends it.
void junk_handshake(SSL_CTX *ctx, std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        // TLS 1.3: the gateway's verdict comes after the client's side.
        char byte;
        SSL_read(ssl, &byte, 1);
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
}

bool send_all(SSL *ssl, const std::uint8_t *data, std::size_t size) {
    return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
}

bool read_exactly(SSL *ssl, std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const int n = SSL_read(ssl, data, static_cast<int>(size));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One legitimate registration; its time in microseconds, or -1.
double registration(SSL_CTX *ctx, std::uint16_t port) {
    const auto start = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    bool ok = SSL_connect(ssl) == 1;
    nym::proto::Bytes hello;
    const auto preamble = nym::proto::encode_preamble();
    hello.assign(preamble.begin(), preamble.end());
    ok = ok && nym::proto::write_register(hello, kProgram).ok() && send_all(ssl, hello.data(), hello.size());
    std::uint8_t head[nym::proto::kPreambleSize + nym::proto::kHeaderSize];
    ok = ok && read_exactly(ssl, head, sizeof head);
    if (ok) {
        const auto decoded = nym::proto::FrameDecoder().decode_header(head + nym::proto::kPreambleSize,
                                                                      nym::proto::kHeaderSize);
        ok = decoded.state == nym::proto::DecodeState::complete &&
             decoded.header.type == nym::proto::FrameType::registered;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    if (!ok) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Timings {
    std::vector<double> us;
    int failed = 0;
    double percentile(double p) const {
        if (us.empty()) return 0;
        std::vector<double> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1,
                               static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
};

Timings registrations(SSL_CTX *ctx, std::uint16_t port, int count) {
    Timings timings;
    for (int i = 0; i < count; ++i) {
        const double us = registration(ctx, port);
        if (us < 0)
            ++timings.failed;
        else
            timings.us.push_back(us);
    }
    return timings;
}

struct Flooded {
    Timings timings;
    int junk = 0;
    double seconds = 0, junk_rate = 0;
};

// Legitimate registrations one after the other, count of them and for at
// least seconds, while kFloodThreads threads send junk handshakes at rate
// a second in all.
Flooded under_flood(SSL_CTX *legit, SSL_CTX *junk, std::uint16_t port, int count, double rate,
                    double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> flooders;
    const auto start = Clock::now();
    for (int t = 0; t < kFloodThreads; ++t)
        flooders.emplace_back([&, t] {
            const auto gap = std::chrono::duration<double>(kFloodThreads / rate);
            auto next = start + std::chrono::duration_cast<Clock::duration>(gap * t / kFloodThreads);
            while (!stop) {
                std::this_thread::sleep_until(next);
                next += std::chrono::duration_cast<Clock::duration>(gap);
                junk_handshake(junk, port);
                ++sent;
            }
        });
    Flooded flooded;
    auto &timings = flooded.timings;
    while (static_cast<int>(timings.us.size()) + timings.failed < count ||
           std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const double us = registration(legit, port);
        if (us < 0)
            ++timings.failed;
        else
            timings.us.push_back(us);
    }
    stop = true;
    for (auto &flooder : flooders) flooder.join();
    flooded.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    flooded.junk = sent;
    flooded.junk_rate = sent / flooded.seconds;
    return flooded;
}

int usage() {
    std::fputs("usage: tls_flood PORT DIR GATEWAY_PID [REGISTRATIONS [RATE [SECONDS]]]\n", stderr);
    return 2;
}

int run(int argc, char **argv) {
    if (argc < 4 || argc > 7) return usage();
    const long port = std::strtol(argv[1], nullptr, 10);
    const std::string dir = argv[2];
    const pid_t pid = static_cast<pid_t>(std::strtol(argv[3], nullptr, 10));
    const int count = argc > 4 ? std::atoi(argv[4]) : 200;
    const double rate = argc > 5 ? std::atof(argv[5]) : 30;
    const double seconds = argc > 6 ? std::atof(argv[6]) : 3;
    if (port < 1 || port > 65535 || pid < 1 || count < 1 || rate <= 0 || seconds <= 0) return usage();
    signal(SIGPIPE, SIG_IGN);

    SSL_CTX *legit = SSL_CTX_new(TLS_client_method());
    check(legit && SSL_CTX_load_verify_locations(legit, (dir + "/ca.pem").c_str(), nullptr) == 1 &&
              SSL_CTX_use_certificate_chain_file(legit, (dir + "/client.pem").c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(legit, (dir + "/client.key").c_str(), SSL_FILETYPE_PEM) == 1,
          "the legitimate client's files");
    SSL_CTX_set_verify(legit, SSL_VERIFY_PEER, nullptr);
    // Every registration makes a full handshake, as a new server does.
    SSL_CTX_set_session_cache_mode(legit, SSL_SESS_CACHE_OFF);
    std::FILE *ca_file = std::fopen((dir + "/ca.pem").c_str(), "r");
    check(ca_file != nullptr, "ca.pem");
    X509 *ca = PEM_read_X509(ca_file, nullptr, nullptr, nullptr);
    std::fclose(ca_file);
    check(ca != nullptr, "ca.pem");
    const X509_NAME *ca_name = X509_get_subject_name(ca);

    const auto p = static_cast<std::uint16_t>(port);
    double cpu = gateway_cpu(pid);
    const Timings quiet = registrations(legit, p, count);
    const double legit_cpu_ms = (gateway_cpu(pid) - cpu) * 1000 / count;
    std::printf("legitimate registrations: %d, p50 %.0f us, p99 %.0f us, nymgw CPU %.2f ms each%s\n", count,
                quiet.percentile(0.5), quiet.percentile(0.99), legit_cpu_ms,
                quiet.failed ? (", " + std::to_string(quiet.failed) + " FAILED").c_str() : "");

    struct Junk {
        int certs;
        std::size_t bytes = 0;
        SSL_CTX *ctx = nullptr;
        double cpu_ms = 0;
    };
    std::vector<Junk> lists = {{kHugeList}};
    lists[0].ctx = junk_context(ca_name, kHugeList, lists[0].bytes);
    lists.push_back({list_within(lists[0].bytes / kHugeList, kBoundBytes)});
    for (auto &list : lists) {
        if (!list.ctx) list.ctx = junk_context(ca_name, list.certs, list.bytes);
        cpu = gateway_cpu(pid);
        for (int i = 0; i < count; ++i) junk_handshake(list.ctx, p);
        list.cpu_ms = (gateway_cpu(pid) - cpu) * 1000 / count;
        std::printf("junk handshakes, %d certificates (%zu bytes): %d, nymgw CPU %.2f ms each\n", list.certs,
                    list.bytes, count, list.cpu_ms);
    }

    int failed = quiet.failed;
    for (const auto &list : lists) {
        const Flooded flooded = under_flood(legit, list.ctx, p, count, rate, seconds);
        const auto &t = flooded.timings;
        failed += t.failed;
        std::printf(
            "legitimate registrations under %.0f junk handshakes/s of %d certificates (%d in %.1f s): %zu, "
            "p50 %.0f us, p99 %.0f us%s\n",
            flooded.junk_rate, list.certs, flooded.junk, flooded.seconds, t.us.size(), t.percentile(0.5),
            t.percentile(0.99), t.failed ? (", " + std::to_string(t.failed) + " FAILED").c_str() : "");
        const double base = std::max(quiet.percentile(0.5), 1.0);
        std::printf(
            "RESULT|18|registration p50 under a flood of %d certificates / without|%.2f|<=|2|%.0f junk "
            "handshakes/s; p50 %.0f us against %.0f us\n",
            list.certs, t.percentile(0.5) / base, flooded.junk_rate, t.percentile(0.5),
            quiet.percentile(0.5));
        std::printf(
            "RESULT|18|registration p99 under a flood of %d certificates / p50 without|%.2f|<=|5|p99 %.0f "
            "us\n",
            list.certs, t.percentile(0.99) / base, t.percentile(0.99));
    }
    for (const auto &list : lists)
        std::printf(
            "RESULT|18|nymgw CPU per junk handshake of %d certificates / per registration|%.2f|<=|%s|%.2f ms "
            "against %.2f ms, %zu bytes\n",
            list.certs, list.cpu_ms / std::max(legit_cpu_ms, 0.001), list.certs == kHugeList ? "1.5" : "4",
            list.cpu_ms, legit_cpu_ms, list.bytes);
    std::printf("RESULT|18|failed legitimate registrations|%d|<=|0|with and without the floods\n", failed);
    for (auto &list : lists) SSL_CTX_free(list.ctx);
    SSL_CTX_free(legit);
    X509_free(ca);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tls_flood: %s\n", error.what());
        return 1;
    }
}
