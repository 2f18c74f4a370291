/*
 * Drives a gateway from a test over one blocking TCP connection, byte by byte if the test wants
 * it. Whole sends and all reads pass through send_some and receive_some, which switch from the
 * plain socket to TLS once start_tls has set tls_, so the frame helpers work the same over both.
 * Preambles are exchanged once, before the first frame, and frames are then read one at a time. A
 * connection that closes or times out shows up as short bytes or an empty optional, which the test
 * judges. The free functions at the end build frames and preambles to send.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace nym::gw::test {
namespace {

// Guards a read against a gateway that never answers; no test measures time.
constexpr int kSafetySeconds = 30;

// Borrows the caller's bytes without copying them, so the view must not outlive them.
proto::ByteView view(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()};
}

// OpenSSL's queue as text, emptied.
std::string openssl_errors() {
    // Emptying the queue matters beyond the text: SSL_get_error consults it, so an entry left
    // behind could be blamed on a later call. Two entries a and b come out as "a; b".
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text.empty() ? "no OpenSSL error" : text;
}

}  // namespace

proto::Refusal Frame::refusal() const {
    proto::Refusal refusal;
    // A payload that is no refusal fails the test but does not stop it; the caller still gets an
    // object to compare.
    EXPECT_TRUE(proto::read_refusal(payload, refusal));
    return refusal;
}

RawClient::RawClient(std::uint16_t port) : RawClient(port, nullptr) {}

RawClient::RawClient(std::uint16_t port, const char *source_address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The limits are set before connect so that they cover every later blocking call on the
    // socket; a read that runs out returns -1 with EAGAIN.
    timeval limit{kSafetySeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (source_address) {
        sockaddr_in source{};
        // The port stays 0, so the kernel picks a free one and many clients can share one source
        // address.
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, source_address, &source.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            close(fd_);
            throw std::runtime_error(std::string("cannot bind to ") + source_address);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the gateway");
}

// SSL_set_fd leaves the descriptor with its caller, so it is closed here separately. No
// close_notify is sent; over TLS the gateway sees the bare end of the stream.
RawClient::~RawClient() {
    if (tls_) SSL_free(tls_);
    if (tls_context_) SSL_CTX_free(tls_context_);
    close(fd_);
}

// Returns an empty string on success, otherwise the reason. Anything sent earlier went out in
// plain, which is how a test puts a PROXY header ahead of the handshake. The context and
// connection are members from the moment they exist, so the early returns leave their release to
// the destructor.
std::string RawClient::start_tls(const TlsOptions &options) {
    // OpenSSL writes with write(2): a gateway that has closed must not end
    // the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    tls_context_ = SSL_CTX_new(TLS_client_method());
    if (!tls_context_) return openssl_errors();
    if (options.max_version != 0) {
        // Old versions are offered only when asked for.
        SSL_CTX_set_min_proto_version(tls_context_, 0);
        // Higher security levels can rule out the algorithms that old protocol versions depend on,
        // even when the version itself is permitted.
        SSL_CTX_set_security_level(tls_context_, 0);
        SSL_CTX_set_max_proto_version(tls_context_, options.max_version);
    }
    if (!options.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(tls_context_, options.ca_file.c_str(), nullptr) != 1)
            return openssl_errors();
        // With a CA given, a certificate that does not verify makes SSL_connect fail; without one,
        // an OpenSSL client completes the handshake regardless.
        SSL_CTX_set_verify(tls_context_, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.cert_file.empty() &&
        (SSL_CTX_use_certificate_chain_file(tls_context_, options.cert_file.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(tls_context_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1))
        return openssl_errors();
    tls_ = SSL_new(tls_context_);
    SSL_set_fd(tls_, fd_);
    // A session can only be offered before the handshake starts; tls_resumed tells afterwards
    // whether it was accepted.
    if (options.resume) SSL_set_session(tls_, options.resume.get());
    SSL_set_tlsext_host_name(tls_, "localhost");
    if (!options.ca_file.empty()) SSL_set1_host(tls_, "localhost");
    if (SSL_connect(tls_) != 1) return "TLS handshake failed: " + openssl_errors();
    return {};
}

std::shared_ptr<ssl_session_st> RawClient::tls_session() const {
    // SSL_get1_session takes a reference of its own, so the session may outlive this client and be
    // passed to another one's options. Under TLS 1.3 tickets arrive after the handshake, so read
    // something first if the session is to be resumed.
    return std::shared_ptr<ssl_session_st>(tls_ ? SSL_get1_session(tls_) : nullptr, SSL_SESSION_free);
}

bool RawClient::tls_resumed() const {
    return tls_ && SSL_session_reused(tls_) == 1;
}

int RawClient::tls_version() const {
    return tls_ ? SSL_version(tls_) : 0;
}

long RawClient::send_some(const std::uint8_t *data, std::size_t size) {
    if (!tls_) return ::send(fd_, data, size, MSG_NOSIGNAL);
    const int n = SSL_write(tls_, data, static_cast<int>(size));
    return n > 0 ? n : -1;
}

// Follows recv's convention for both transports: above 0 is a byte count, 0 the end of the stream,
// -1 an error with errno set.
long RawClient::receive_some(std::uint8_t *data, std::size_t size) {
    if (!tls_) return recv(fd_, data, size, 0);
    const int n = SSL_read(tls_, data, static_cast<int>(size));
    if (n > 0) return n;
    switch (SSL_get_error(tls_, n)) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;  // the safety limit of the socket's timeout
            return -1;
        default:
            // An alert, or the end of the stream without a close_notify:
            // either way nothing more comes.
            tls_error_ = openssl_errors();
            return 0;
    }
}

void RawClient::send(const proto::Bytes &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = send_some(bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;  // the gateway closed; the reads will tell
        sent += static_cast<std::size_t>(n);
    }
}

void RawClient::send(std::string_view bytes) {
    send(proto::Bytes(bytes.begin(), bytes.end()));
}

// Writes straight to the socket, below any TLS, and returns how much the kernel took. 0 means that
// its buffer is full or the connection has failed.
std::size_t RawClient::send_without_waiting(const std::uint8_t *data, std::size_t size) {
    const auto n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool RawClient::writable_within(int milliseconds) {
    pollfd p{fd_, POLLOUT, 0};
    return poll(&p, 1, milliseconds) == 1 && (p.revents & POLLOUT);
}

void RawClient::shut_write() {
    // Ends only the sending side; answers can still be read.
    shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd_);
    // Keeps the destructor from closing a descriptor number that may since have been given to
    // another socket.
    fd_ = -1;
}

// Blocks until size bytes have come, and returns fewer only when the stream ends, fails or times
// out. Asking for more than can come, as for an HTTP page, therefore reads to the end.
proto::Bytes RawClient::read_bytes(std::size_t size) {
    proto::Bytes bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const auto n = receive_some(bytes.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Empty when the connection ends or times out before a whole frame is in; only a malformed header
// is itself reported as a test failure.
std::optional<Frame> RawClient::read_frame() {
    const auto head = read_bytes(proto::kHeaderSize);
    if (head.size() < proto::kHeaderSize) return std::nullopt;
    // Packed table data may come through in a session; its flags are fine.
    const auto checked = proto::FrameDecoder(proto::kMaxFramePayload, proto::kAllCodecs)
                             .decode_header(head.data(), head.size());
    if (checked.state != proto::DecodeState::complete) {
        ADD_FAILURE() << "the gateway sent a bad frame header: " << checked.reason;
        return std::nullopt;
    }
    Frame got{checked.header.type, read_bytes(checked.header.payload_size)};
    if (got.payload.size() < checked.header.payload_size) return std::nullopt;
    return got;
}

// Discards whatever still arrives. A reset counts as closed; a timeout does not, since errno is
// then EAGAIN.
bool RawClient::wait_closed() {
    std::uint8_t buffer[4096];
    while (true) {
        const auto n = receive_some(buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

std::uint16_t RawClient::exchange_preambles() {
    send(preamble(proto::kVersion, features_));
    const auto theirs = read_bytes(proto::kPreambleSize);
    EXPECT_EQ(theirs.size(), proto::kPreambleSize);
    // EXPECT_EQ does not leave the function, so this return keeps a short preamble from being
    // decoded.
    if (theirs.size() != proto::kPreambleSize) return 0;
    const auto checked = proto::check_preamble(theirs.data(), theirs.size());
    EXPECT_EQ(checked.state, proto::PreambleState::complete);
    return checked.features;
}

// Returns the first answer of whatever type, so a refusal comes back as a frame too. As it
// exchanges preambles itself, it suits only a connection that has not done so yet.
std::optional<Frame> RawClient::register_program(std::string_view program) {
    exchange_preambles();
    proto::Bytes bytes;
    proto::write_register(bytes, program);
    send(bytes);
    return read_frame();
}

std::optional<Frame> RawClient::open_program(std::string_view program) {
    exchange_preambles();
    proto::Bytes bytes;
    proto::write_open(bytes, program);
    send(bytes);
    return read_frame();
}

std::optional<Frame> RawClient::logon(std::string_view client, std::string_view user,
                                      std::string_view password) {
    exchange_preambles();
    proto::Bytes bytes;
    proto::write_logon(bytes, {client, user, password, "E"});
    send(bytes);
    return read_frame();
}

proto::Bytes empty(proto::FrameType type) {
    proto::Bytes bytes;
    proto::write_empty(bytes, type);
    return bytes;
}

proto::Bytes call(std::string_view function, std::vector<proto::Parameter> parameters,
                  std::vector<proto::TableHeader> tables) {
    proto::Bytes bytes;
    EXPECT_TRUE(proto::write_call(bytes, {function, std::move(parameters), std::move(tables)}));
    return bytes;
}

proto::Bytes table_data(std::uint32_t index, std::string_view data) {
    proto::Bytes bytes;
    EXPECT_TRUE(proto::write_table_data(bytes, index, view(data)));
    return bytes;
}

proto::Bytes reply(std::vector<proto::TableHeader> tables) {
    proto::Bytes bytes;
    EXPECT_TRUE(proto::write_reply(bytes, {{}, std::move(tables)}));
    return bytes;
}

proto::Bytes reply_end(proto::Outcome outcome, std::string_view key, std::string_view message) {
    proto::Bytes bytes;
    EXPECT_TRUE(proto::write_reply_end(bytes, {outcome, key, message}));
    return bytes;
}

proto::Bytes header(std::uint32_t length, std::uint8_t type, std::uint8_t flags) {
    // The length goes lowest byte first, so 0x0102 becomes 02 01 00 00. Nothing is checked, which
    // lets a test announce lengths, types and flags that the regular writers would not produce.
    return {static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 24),
            type,
            flags,
            0,
            0};
}

std::string preamble(std::uint16_t version, std::uint16_t features) {
    const auto bytes = proto::encode_preamble(features);
    std::string text(bytes.begin(), bytes.end());
    // Overwrites the encoded version, lowest byte first, so that a test can claim any version:
    // 0x0102 puts 02 at index 4 and 01 at index 5.
    text[4] = static_cast<char>(version & 0xff);
    text[5] = static_cast<char>(version >> 8);
    return text;
}

}  // namespace nym::gw::test
