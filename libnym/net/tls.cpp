/*
 * Runs the client side of TLS over OpenSSL on a socket that the caller has connected. Settings are
 * first turned into a context that holds the trusted CAs and an optional client certificate; a
 * handshake on that context then yields a stream with the peer's name already checked. Reads,
 * writes and handshake steps share one path: the OpenSSL error queue is cleared, the call is made,
 * and a result other than success goes through classify(), which also looks at the socket state
 * kept beside the session. Once broken_ is set, shutdown() sends nothing more.
 */
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "errors.h"
#include "tls_bio.h"

namespace nym::net {
namespace {

using tls::latest_reason;
using tls::unreadable;
using Clock = std::chrono::steady_clock;

// A read buffer that takes several records per system call.
constexpr int kReadBufferBytes = 64 * 1024;

bool is_address(const std::string &host) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Waits until fd is ready for events or until deadline; false past it.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out again on each pass, so a poll cut short by a signal does not start the full
        // time over. The cast truncates: with 0.6 ms left the count is 0 and the wait ends as
        // timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next TLS step reports the fault
    }
}

}  // namespace

void SslContextFree::operator()(ssl_ctx_st *context) const noexcept {
    SSL_CTX_free(context);
}

void SslFree::operator()(ssl_st *ssl) const noexcept {
    tls::SslFree{}(ssl);
}

bool tls_built_in() {
    return true;
}

Status TlsContext::create(const TlsSettings &settings, const std::string &destination, TlsContext &out) {
    const std::string where = "destination " + destination + ": ";
    // The argument is built before the body runs, so a latest_reason() in it still sees the error
    // queue that is cleared here.
    const auto config_fault = [&](const std::string &what) {
        ERR_clear_error();
        return Status::fail(key::config, where + what);
    };
    ERR_clear_error();
    std::unique_ptr<ssl_ctx_st, SslContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context || tls::socket_method() == nullptr) {
        return Status::fail(key::memory, where + "cannot set up TLS: " + latest_reason("out of memory"));
    }
    SSL_CTX *ctx = context.get();
    tls::harden_context(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify ends the stream like any
    // close: frames carry their own lengths, so a cut frame is still seen.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A write may return after part of the data, with the count in written. The second mode lets a
    // retry pass the same bytes from a different address, which OpenSSL otherwise rejects as a bad
    // write retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBufferBytes);

    if (settings.ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return config_fault("cannot load the system's CA certificates: " + latest_reason("unknown"));
    } else {
        // Tested before OpenSSL parses the file, so that a file that cannot be read is reported
        // differently from one without a certificate in it.
        if (const std::string why = unreadable(settings.ca_file); !why.empty())
            return config_fault("cannot read TLS_CA_FILE " + settings.ca_file + ": " + why);
        if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1) {
            return config_fault("TLS_CA_FILE " + settings.ca_file +
                                " holds no usable certificate: " + latest_reason("unknown"));
        }
    }
    if (!settings.cert_file.empty()) {
        if (const std::string why = unreadable(settings.cert_file); !why.empty())
            return config_fault("cannot read TLS_CERT_FILE " + settings.cert_file + ": " + why);
        if (const std::string why = unreadable(settings.key_file); !why.empty())
            return config_fault("cannot read TLS_KEY_FILE " + settings.key_file + ": " + why);
        // Takes a PEM file with our own certificate first, followed by any intermediate
        // certificates to send along with it.
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
            return config_fault("TLS_CERT_FILE " + settings.cert_file +
                                " holds no usable certificate: " + latest_reason("unknown"));
        }
        const auto not_its_key = [&] {
            return config_fault("TLS_KEY_FILE " + settings.key_file + " is not the key of TLS_CERT_FILE " +
                                settings.cert_file);
        };
        // The certificate must be loaded before the key: OpenSSL then compares the two here, and a
        // key of another certificate shows up as X509_R_KEY_VALUES_MISMATCH. Peeking leaves the
        // error queued for latest_reason() below.
        if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) return not_its_key();
            return config_fault("TLS_KEY_FILE " + settings.key_file +
                                " holds no usable key (a key protected by a pass phrase cannot be used): " +
                                latest_reason("unknown"));
        }
        if (SSL_CTX_check_private_key(ctx) != 1) return not_its_key();
    }
    // Reached only when each step has succeeded, so a failed create() leaves out as it was.
    out.context_ = std::move(context);
    out.settings_ = settings;
    return {};
}

// Frees the session only: it never writes, so a socket closed (and its
// number reused) before this is never touched.
TlsStream::~TlsStream() = default;

// Sends close_notify without waiting for the peer's answer. A session that is broken or still in
// its handshake is skipped, as OpenSSL forbids SSL_shutdown after a fatal error. Setting broken_
// at the end makes a second call do nothing.
void TlsStream::shutdown() {
    if (ssl_ && !broken_ && SSL_is_init_finished(ssl_.get()) == 1) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    broken_ = true;
}

// Leaves fd open on failure and sets out only on success. The name to check must be set before the
// first SSL_connect, since verification takes place inside the handshake.
Status TlsStream::connect(const TlsContext &context, int fd, const std::string &host, const std::string &peer,
                          int timeout_ms, std::unique_ptr<TlsStream> &out) {
    const std::string failed = "TLS handshake with gateway " + peer + " failed: ";
    std::unique_ptr<TlsStream> t(new TlsStream());
    t->socket_.fd = fd;
    ERR_clear_error();
    t->ssl_.reset(SSL_new(context.get()));
    if (!t->ssl_ || !tls::attach_socket(t->ssl_.get(), t->socket_))
        return Status::fail(key::memory, failed + latest_reason("out of memory"));
    SSL *ssl = t->ssl_.get();

    const std::string &name = context.settings().server_name.empty() ? host : context.settings().server_name;
    bool named = false;
    if (is_address(name)) {
        // An address is matched against the certificate's IP entries, and no SNI is sent, because
        // SNI carries DNS names only.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        // A wildcard must fill a whole label: "*.example.com" can match, "gw*.example.com" cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!named) return Status::fail(key::config, failed + "cannot check the gateway's name '" + name + "'");
    t->verified_name_ = name;
    SSL_set_connect_state(ssl);

    // One deadline covers the whole handshake, however many round trips and waits it takes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1) break;
        const Io io = t->classify(result);
        if (io == Io::want_read || io == Io::want_write) {
            if (!wait_ready(fd, io == Io::want_read ? POLLIN : POLLOUT, deadline)) {
                return Status::fail(key::communication,
                                    failed + "no answer within " + std::to_string(timeout_ms) + " ms");
            }
            continue;
        }
        // Looked at before the general outcomes, because a rejected certificate would otherwise be
        // reported only as a general TLS failure.
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            return Status::fail(key::communication, failed + "certificate verify failed: " +
                                                        X509_verify_cert_error_string(verified));
        }
        if (io == Io::closed || io == Io::reset) {
            return Status::fail(key::communication,
                                failed + "connection closed by the gateway (is TLS switched on there?)");
        }
        return Status::fail(key::communication, failed + t->failure_);
    }
    // VERIFY_PEER ends the handshake on any fault of the chain or the name;
    // a session without a verified certificate is never used all the same.
    if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
        // The verify result is also X509_V_OK when the peer sent no certificate, which is why the
        // presence of one is tested separately.
        t->broken_ = true;
        return Status::fail(key::communication, failed + "the gateway's certificate was not verified");
    }
    out = std::move(t);
    return {};
}

// Must directly follow the failed call on the same thread, while its error state is intact. Only
// Io::failed sets failure_; wanting to read or write leaves the session usable.
TlsStream::Io TlsStream::classify(int result) {
    switch (tls::outcome(ssl_.get(), result)) {
        case tls::Io::done:
            return Io::done;
        case tls::Io::want_read:
            return Io::want_read;
        case tls::Io::want_write:
            return Io::want_write;
        case tls::Io::closed:
            return Io::closed;
        case tls::Io::socket_failed:
            broken_ = true;
            // With no errno recorded, the end-of-file flag decides: set means closed, clear means
            // reset.
            if (socket_.error == 0) return socket_.eof ? Io::closed : Io::reset;
            if (socket_.error == ECONNRESET || socket_.error == EPIPE) return Io::reset;
            failure_ = std::strerror(socket_.error);
            return Io::failed;
        case tls::Io::tls_failed:
            break;
    }
    // An alert the peer sent or a broken record: the stream is over.
    broken_ = true;
    failure_ = latest_reason("TLS failure");
    return Io::failed;
}

TlsStream::Io TlsStream::read(void *data, std::size_t size, std::size_t &got, bool wait) {
    got = 0;
    // Clears what an earlier call left behind, so that classify() judges this read by its own
    // socket error.
    socket_.error = 0;
    socket_.wait = wait;
    socket_.emptied = false;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_.get(), data, size, &got);
    // Taken back at once, so that waiting applies to this read alone and a later write does not
    // inherit it.
    socket_.wait = false;
    return result == 1 ? Io::done : classify(result);
}

bool TlsStream::pending() const {
    // Unlike SSL_pending, this also counts buffered bytes not yet decrypted, so true does not
    // promise that a read will deliver data.
    return SSL_has_pending(ssl_.get()) == 1;
}

TlsStream::Io TlsStream::write(const void *data, std::size_t size, std::size_t &written) {
    written = 0;
    socket_.error = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl_.get(), data, size, &written);
    return result == 1 ? Io::done : classify(result);
}

std::string TlsStream::description() const {
    SSL *ssl = ssl_.get();
    std::string text = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    // The get0 call lends the certificate without adding a reference, so it must not be freed
    // here. A subject too long for the 256-byte buffer is cut.
    if (X509 *cert = SSL_get0_peer_certificate(ssl)) {
        char subject[256] = "";
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        text += std::string(", gateway certificate ") + subject;
    }
    return text + " verified for " + verified_name_;
}

}  // namespace nym::net
