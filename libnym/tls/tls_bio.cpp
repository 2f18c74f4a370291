/*
 * Runs a TLS session over a socket through a BIO of its own and sorts what OpenSSL reports.
 * attach_socket hangs the caller's SocketState on the BIO, where the read and write callbacks find
 * it and leave errno, end of stream and emptied. A retry flag on the BIO marks a call that merely
 * has to wait, and outcome turns it, by way of SSL_get_error, into want_read or want_write. The
 * reason functions read the calling thread's OpenSSL error queue, so they must run before other
 * OpenSSL calls on that thread change it.
 */
#include "tls_bio.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include "regular_file.h"

namespace nym::tls {
namespace {

SocketState *state_of(BIO *bio) {
    return static_cast<SocketState *>(BIO_get_data(bio));
}

int socket_write(BIO *bio, const char *data, int size) {
    SocketState *s = state_of(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        // The count may be below size; OpenSSL then writes the rest of the record with a further
        // call.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Without this flag SSL_get_error would take the -1 for a failed socket instead of
            // want_write.
            BIO_set_retry_write(bio);
        } else {
            s->error = errno;
        }
        return -1;
    }
}

int socket_read(BIO *bio, char *data, int size) {
    SocketState *s = state_of(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(size), s->wait ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            // With read-ahead OpenSSL asks for more than it needs, so 300 bytes for a request of
            // 16000 mean that the socket held no more just then.
            if (n < size) s->emptied = true;
            // Bytes came: the rest of a record, if any, is waited for as
            // well, but nothing beyond it.
            return static_cast<int>(n);
        }
        if (n == 0) {
            s->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s->emptied = true;
            BIO_set_retry_read(bio);
        } else {
            s->error = errno;
        }
        return -1;
    }
}

long socket_control(BIO *bio, int command, long, void *) {
    switch (command) {
        // Nothing is buffered here, but the handshake flushes its BIO and fails unless the answer
        // is positive.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return state_of(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int socket_create(BIO *bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

int no_pass_phrase(char *, int, int, void *) {
    return 0;
}

}  // namespace

const BIO_METHOD *socket_method() {
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nym socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, socket_write);
            BIO_meth_set_read(m, socket_read);
            BIO_meth_set_ctrl(m, socket_control);
            BIO_meth_set_create(m, socket_create);
        }
        return m;
    }();
    return method;
}

bool attach_socket(SSL *ssl, SocketState &state) {
    const BIO_METHOD *method = socket_method();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_data(bio, &state);
    // With one BIO for both directions ssl takes over a single reference, and SSL_free releases
    // it. The method has no destroy callback, so the descriptor stays open for its owner.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

Io outcome(SSL *ssl, int result) {
    // Fits calls that give exactly 1 on success, not those that give a byte count. SSL_get_error
    // also looks at the thread's error queue, so an entry left from earlier work would turn a
    // plain want_read into tls_failed.
    if (result == 1) return Io::done;
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return Io::want_read;
        case SSL_ERROR_WANT_WRITE:
            return Io::want_write;
        case SSL_ERROR_ZERO_RETURN:
            return Io::closed;
        case SSL_ERROR_SYSCALL:
            return Io::socket_failed;
        default:
            return Io::tls_failed;
    }
}

void harden_context(SSL_CTX *ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);
}

std::string unreadable(const std::string &path) {
    return net::regular_file_fault(path);
}

std::string latest_reason(const char *fallback) {
    const unsigned long e = ERR_peek_last_error();
    if (e == 0) return fallback;
    const char *reason = ERR_reason_error_string(e);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

std::string queued_reasons() {
    constexpr int kMaxReasons = 3;
    std::string text;
    int count = 0;
    // ERR_get_error removes what it returns, so the loop ends with an empty queue and the next
    // outcome is not misled by old entries.
    while (const unsigned long code = ERR_get_error()) {
        if (count++ == kMaxReasons) continue;
        const char *reason = ERR_reason_error_string(code);
        const char *library = ERR_lib_error_string(code);
        std::string one = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        if (library) one += std::string(" (") + library + ")";
        if (text.find(one) == std::string::npos) text += (text.empty() ? "" : "; ") + one;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

}  // namespace nym::tls
