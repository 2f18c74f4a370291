/*
 * Plays the gateway's side of the protocol, one connection at a time, over plain TCP or TLS, as
 * the chosen script says. The constructor opens the listener and starts a thread in run(), which
 * accepts a connection, hands it to serve() and counts it once it has ended. serve() stays silent,
 * sends garbage, or lets converse() swap preambles and go on to echo calls or to call a registered
 * server. What the peer sent gathers in a local Seen that replaces seen_ under mutex_ at the end,
 * so a test calls wait_connections() before seen().
 */
#include "scripted_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "protocol.h"

#if NYM_TEST_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace {

using namespace nym::proto;

// Each read and write of the gateway gives up after this long, so a test
// whose library side hangs fails instead of hanging.
constexpr int kIoTimeoutSeconds = 15;

#if NYM_TEST_TLS
// Counts the TLS application data records that arrive after the handshake.
void count_records(int write_p, int, int content_type, const void *buf, std::size_t len, SSL *ssl,
                   void *arg) {
    // Only headers of received records count. TLS 1.3 also labels encrypted handshake records as
    // application data, so the type alone cannot tell them apart and the handshake must be
    // finished first.
    if (write_p != 0 || content_type != SSL3_RT_HEADER || len < 5 || SSL_is_init_finished(ssl) == 0) return;
    const auto *header = static_cast<const std::uint8_t *>(buf);
    if (header[0] != SSL3_RT_APPLICATION_DATA) return;
    auto *seen = static_cast<ScriptedGateway::Seen *>(arg);
    ++seen->records;
    // The record length is big-endian in bytes 3 and 4: 0x01 0x40 gives 256 + 64 = 320. It is the
    // size on the wire, encryption overhead included.
    seen->record_bytes += (std::size_t{header[3]} << 8) | header[4];
}

std::string openssl_error() {
    // Takes the oldest queued error, which is why serve() empties the queue before the handshake.
    const unsigned long e = ERR_get_error();
    const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown";
}
#endif

}  // namespace

// One accepted connection, plain or under TLS.
struct ScriptedGateway::Conn {
    // Borrowed: run() closes the descriptor after serve() returns.
    int fd = -1;
#if NYM_TEST_TLS
    // Null means a plain connection; serve() creates and frees it.
    SSL *ssl = nullptr;
#endif

    bool read_exact(void *data, std::size_t size) {
        auto *p = static_cast<std::uint8_t *>(data);
        // A stream may hand over fewer bytes than asked: after 4 of 10, p moves on by 4 and 6
        // remain. A size of 0 succeeds without reading, so frames with an empty payload pass.
        while (size > 0) {
            long n = 0;
#if NYM_TEST_TLS
            if (ssl != nullptr) {
                std::size_t got = 0;
                // Any TLS failure becomes -1, so the one check below ends both kinds of
                // connection.
                n = SSL_read_ex(ssl, p, size, &got) == 1 ? static_cast<long>(got) : -1;
            } else
#endif
                n = ::read(fd, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool write_all(const Bytes &bytes) {
        const std::uint8_t *p = bytes.data();
        std::size_t size = bytes.size();
        while (size > 0) {
            long n = 0;
#if NYM_TEST_TLS
            if (ssl != nullptr) {
                std::size_t put = 0;
                n = SSL_write_ex(ssl, p, size, &put) == 1 ? static_cast<long>(put) : -1;
            } else
#endif
                n = ::send(fd, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // One whole frame; false at the end of the stream or on a bad header.
    bool next_frame(FrameType &type, Bytes &payload) {
        std::uint8_t header[kHeaderSize];
        if (!read_exact(header, sizeof header)) return false;
        const HeaderResult h = FrameDecoder().decode_header(header, sizeof header);
        if (h.state != DecodeState::complete) return false;
        type = h.header.type;
        // The buffer is reused, so a view of the previous frame's payload must not be used after
        // this call.
        payload.resize(h.header.payload_size);
        return read_exact(payload.data(), payload.size());
    }
};

ScriptedGateway::ScriptedGateway(Script script, Tls tls, const std::string &address)
    : script_(script), tls_(std::move(tls)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    // sin_port is still 0, so the kernel picks a free port at bind and getsockname writes it back
    // into a. Callers can connect once listen succeeds, even before the thread runs.
    if (listener_ < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
        throw std::runtime_error("scripted gateway cannot listen on " + address);
    }
    port_ = ntohs(a.sin_port);
    if (tls_.on) {
#if NYM_TEST_TLS
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls_.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free ignores null, so this also covers a failed SSL_CTX_new.
            SSL_CTX_free(ctx);
            throw std::runtime_error("scripted gateway cannot load " + tls_.cert);
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // With a client CA set, a caller without a certificate fails the handshake, and serve()
        // reports that in tls_failure.
        if (!tls_.client_ca.empty()) {
            SSL_CTX_load_verify_locations(ctx, tls_.client_ca.c_str(), nullptr);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        context_ = ctx;
#else
        throw std::runtime_error("scripted gateway: built without TLS");
#endif
    }
    // Started last, because run() reads the listener, the pipe and context_ without a lock.
    thread_ = std::thread([this] { run(); });
}

ScriptedGateway::~ScriptedGateway() {
    const char stop = 1;
    // The byte is never read, so it stays visible both to the poll in run() and to the one for a
    // silent connection. A conversation under way is not interrupted; the join waits for it to
    // end.
    if (::write(stop_[1], &stop, 1) != 1) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
#if NYM_TEST_TLS
    SSL_CTX_free(static_cast<SSL_CTX *>(context_));
#endif
}

bool ScriptedGateway::wait_connections(std::size_t connections, int timeout_ms) {
    // Counts connections that have ended, not those accepted, over the gateway's whole life. False
    // means the time ran out first.
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return connections_ >= connections; });
}

ScriptedGateway::Seen ScriptedGateway::seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy of what the last ended connection left; earlier ones have been overwritten.
    return seen_;
}

void ScriptedGateway::run() {
    // A write to a caller that has gone fails with EPIPE on this thread
    // instead of ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Plain sends pass MSG_NOSIGNAL, but OpenSSL does its own writes to the socket, so the signal
    // has to be blocked for the thread.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop pipe is checked before accepting, so a connection still waiting in the backlog
        // is not served once the destructor has run.
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
        // serve() has stored seen_ by now, so a waiter woken here finds this connection's results.
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        ended_.notify_all();
    }
}

void ScriptedGateway::serve(int fd) {
    const timeval limit{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Seen seen;
    if (script_ == Script::silent) {
        // Holds the connection open, answering nothing, until the caller
        // gives up or the test ends.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        std::uint8_t sink[4096];
        // The time limit starts anew with each read, so a caller that keeps sending is held for as
        // long as it does.
        while (::poll(p, 2, kIoTimeoutSeconds * 1000) > 0 && p[1].revents == 0 &&
               ::read(fd, sink, sizeof sink) > 0) {
        }
    } else if (script_ == Script::garbage) {
        // Sent at once and in plain text, even with TLS on; the - 1 leaves out the terminating
        // NUL.
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    } else {
        Conn c;
        c.fd = fd;
#if NYM_TEST_TLS
        if (tls_.on) {
            c.ssl = SSL_new(static_cast<SSL_CTX *>(context_));
            SSL_set_fd(c.ssl, fd);
            // Must be set before SSL_accept so that no record is missed; the local seen outlives
            // the SSL object that points to it.
            SSL_set_msg_callback(c.ssl, count_records);
            SSL_set_msg_callback_arg(c.ssl, &seen);
            ERR_clear_error();
            if (SSL_accept(c.ssl) == 1) {
                seen.tls_done = true;
                if (const char *name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name))
                    seen.server_name = name;
                // The certificate is borrowed and needs no free. It is null when the caller sent
                // none, and cn stays empty when the subject has no common name.
                if (X509 *cert = SSL_get0_peer_certificate(c.ssl)) {
                    char cn[256] = "";
                    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
                    seen.client_cert_cn = cn;
                }
                converse(c, seen);
                SSL_shutdown(c.ssl);
            } else {
                seen.tls_failure = openssl_error();
            }
            // SSL_set_fd does not pass on ownership, so the descriptor stays open for run() to
            // close.
            SSL_free(c.ssl);
        } else
#endif
            converse(c, seen);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = seen;
}

void ScriptedGateway::converse(Conn &c, Seen &seen) {
    std::uint8_t preamble[kPreambleSize];
    if (!c.read_exact(preamble, sizeof preamble)) return;
    const PreambleResult p = check_preamble(preamble, sizeof preamble);
    // Like the gateway: a peer that does not speak the protocol is closed
    // without a word.
    if (p.state != PreambleState::complete) return;
    seen.features = p.features;
    const auto ours = encode_preamble();
    if (!c.write_all(Bytes(ours.begin(), ours.end()))) return;
    FrameType type{};
    Bytes payload;
    if (!c.next_frame(type, payload)) return;
    // Recorded before the type is checked, so a test also sees a first frame that the gateway
    // turns away.
    seen.frames.push_back(frame_type_name(type));
    const ByteView view(payload.data(), payload.size());
    // Shared by LOGON and CREDENTIALS, which carry the same fields; seen changes only if they all
    // parse.
    const auto take_logon = [&](const ByteView &fields) {
        Logon logon;
        if (!read_logon(fields, logon)) return false;
        seen.client = logon.client;
        seen.user = logon.user;
        seen.password = logon.password;
        seen.language = logon.language;
        return true;
    };
    Bytes out;
    if (type == FrameType::register_program) {
        std::string_view id;
        if (!read_program_id(view, id)) return;
        seen.program_id = id;
        write_empty(out, FrameType::registered);
        if (!c.write_all(out)) return;
        if (script_ == Script::call_server) return call_server(c, seen);
        // Registered: wait for the server to close.
        while (c.next_frame(type, payload)) seen.frames.push_back(frame_type_name(type));
        return;
    }
    if (type == FrameType::logon) {
        if (!take_logon(view)) return;
    } else if (type == FrameType::open) {
        std::string_view id;
        if (!read_program_id(view, id)) return;
        seen.program_id = id;
        if (script_ == Script::logon_wanted) {
            write_empty(out, FrameType::logon_wanted);
            if (!c.write_all(out)) return;
            // The write functions append, so without this LOGON_WANTED would go out a second time
            // in front of OPENED.
            out.clear();
            if (!c.next_frame(type, payload)) return;
            seen.frames.push_back(frame_type_name(type));
            // Needs a fresh view, as next_frame has refilled payload since view was made.
            if (type != FrameType::credentials || !take_logon(ByteView(payload.data(), payload.size())))
                return;
        }
    } else {
        return;
    }
    // Reached with the logon data taken, or after an OPEN from which the script wanted none.
    write_empty(out, FrameType::opened);
    if (!c.write_all(out) || script_ == Script::close_after_opened) return;
    echo_calls(c, seen);
}

bool ScriptedGateway::echo_calls(Conn &c, Seen &seen) {
    struct Table {
        std::string name;
        std::uint32_t type;
        std::uint32_t width;
        std::uint64_t lines;
        std::string bytes;
    };
    std::vector<Table> tables;
    FrameType type{};
    Bytes payload;
    // Serves call after call until the stream ends. Frames of other types are skipped, and under
    // the stall script so is CALL_END, which leaves the caller waiting for a reply.
    while (c.next_frame(type, payload)) {
        const ByteView view(payload.data(), payload.size());
        if (type == FrameType::call) {
            CallHead head;
            if (!read_call(view, head)) return false;
            // A connection can carry several calls, and the lines of the last one must not leak
            // into this one.
            tables.clear();
            for (const TableHeader &t : head.tables)
                tables.push_back({std::string(t.name), t.type & kTableTypeMask, t.width, t.lines, {}});
        } else if (type == FrameType::table_data) {
            TableChunk chunk;
            // The index comes from the peer and must name a table announced in the CALL head.
            if (!read_table_data(view, chunk) || chunk.index >= tables.size()) return false;
            tables[chunk.index].bytes.append(reinterpret_cast<const char *>(chunk.bytes.data()),
                                             chunk.bytes.size());
        } else if (type == FrameType::call_end && script_ != Script::stall) {
            ReplyHead head;
            for (const Table &t : tables) head.tables.push_back({t.name, t.type, t.width, t.lines});
            Bytes out;
            write_reply(out, head);
            for (std::uint32_t i = 0; i < tables.size(); ++i) {
                // The lines go back in reverse order, so that the caller
                // sees lines that came back, not the ones it kept.
                std::string bytes;
                const std::size_t width = tables[i].width;
                // Copies whole lines from the back: 12 bytes at width 4 are taken from offsets 8,
                // 4 and 0. Testing end >= width first keeps the unsigned offset from wrapping.
                for (std::size_t end = tables[i].bytes.size(); end >= width; end -= width)
                    bytes.append(tables[i].bytes, end - width, width);
                // The largest number of whole lines that fits in 65536 bytes, but at least one:
                // width 100 gives 655 lines or 65500 bytes, width 70000 a single line.
                const std::size_t chunk = std::max<std::size_t>(1, 65536 / tables[i].width) * tables[i].width;
                for (std::size_t at = 0; at < bytes.size(); at += chunk) {
                    const std::size_t n = std::min(chunk, bytes.size() - at);
                    write_table_data(out, i,
                                     ByteView(reinterpret_cast<const std::uint8_t *>(bytes.data()) + at, n));
                }
            }
            write_reply_end(out, {});
            if (!c.write_all(out)) return false;
            // Counted only once the whole reply has been written.
            ++seen.calls;
        }
    }
    return true;
}

// Pairs the registered server with a caller of its own: SESSION, a call of
// ECHO with table T1, and the reply read back.
void ScriptedGateway::call_server(Conn &c, Seen &seen) {
    Bytes out;
    write_empty(out, FrameType::session);
    CallHead call;
    call.function = "ECHO";
    // The lines lie back to back without separators: 300 bytes at width 100 are 3 lines.
    const std::uint64_t lines = call_lines_.size() / call_width_;
    call.tables.push_back({"T1", 0, call_width_, lines});
    write_call(out, call);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(call_lines_.data());
    const std::size_t chunk = std::max<std::size_t>(1, 65536 / call_width_) * call_width_;
    // Index 0 is T1, the only table. Without lines no TABLE_DATA is written, and CALL_END follows
    // the head directly.
    for (std::size_t at = 0; at < call_lines_.size(); at += chunk)
        write_table_data(out, 0, ByteView(bytes + at, std::min(chunk, call_lines_.size() - at)));
    write_empty(out, FrameType::call_end);
    if (!c.write_all(out)) return;
    FrameType type{};
    Bytes payload;
    while (c.next_frame(type, payload)) {
        seen.frames.push_back(frame_type_name(type));
        const ByteView view(payload.data(), payload.size());
        TableChunk chunk_read;
        if (type == FrameType::table_data && read_table_data(view, chunk_read)) {
            seen.reply_lines.append(reinterpret_cast<const char *>(chunk_read.bytes.data()),
                                    chunk_read.bytes.size());
        }
        ReplyEnd end;
        if (type == FrameType::reply_end) {
            // True only for a REPLY_END that parses and reports ok. Returning here makes run()
            // close the connection, which ends the server's session.
            seen.reply_ok = read_reply_end(view, end) && end.outcome == Outcome::ok;
            return;
        }
    }
}
