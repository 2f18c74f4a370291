#include "tls_setup.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "access_rules.h"
#include "regular_file.h"

namespace nym::gw {
namespace {

// Client certificates are signed by a CA of the gateway's or by one
// intermediate below it; longer chains are not needed.
constexpr int kMaxVerifyDepth = 4;

// OpenSSL's queue of errors, oldest first, each as "reason (library)"; the
// queue is emptied. A few at most: the first ones say what went wrong.
std::string openssl_reason() {
    constexpr int kMaxReasons = 3;
    std::string text;
    int count = 0;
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

// The file is a regular file that can be opened for reading; else why
// not. Checked before OpenSSL opens it, since OpenSSL would wait on a FIFO.
std::string unreadable(const std::string &path) {
    return net::regular_file_fault(path);
}

// A key protected by a passphrase cannot be used: nobody is there to type
// it, and OpenSSL must not ask on the terminal.
int no_passphrase(char *, int, int, void *) {
    return 0;
}

bool visible_name(const unsigned char *data, int size) {
    if (size <= 0 || static_cast<std::size_t>(size) > kMaxCertNameLength) return false;
    for (int i = 0; i < size; ++i)
        if (data[i] <= 0x20 || data[i] >= 0x7f) return false;
    return true;
}

void add_name(std::vector<std::string> &names, const ASN1_STRING *text) {
    if (!text || names.size() >= kMaxCertNames) return;
    const unsigned char *data = ASN1_STRING_get0_data(text);
    const int size = ASN1_STRING_length(text);
    if (visible_name(data, size)) names.emplace_back(reinterpret_cast<const char *>(data), size);
}

TlsSocketState *state_of(BIO *bio) {
    return static_cast<TlsSocketState *>(BIO_get_data(bio));
}

int socket_write(BIO *bio, const char *data, int size) {
    TlsSocketState *s = state_of(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        else
            s->error = errno;
        return -1;
    }
}

int socket_read(BIO *bio, char *data, int size) {
    TlsSocketState *s = state_of(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0) {
            if (n < size) s->emptied = true;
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
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return state_of(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int socket_create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD *socket_method() {
    // Made once and kept for the life of the process.
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nymgw socket");
        if (m) {
            BIO_meth_set_write(m, socket_write);
            BIO_meth_set_read(m, socket_read);
            BIO_meth_set_ctrl(m, socket_control);
            BIO_meth_set_create(m, socket_create);
        }
        return m;
    }();
    return method;
}

}  // namespace

bool attach_tls_socket(SSL *ssl, TlsSocketState &state) {
    const BIO_METHOD *method = socket_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio) return false;
    BIO_set_data(bio, &state);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

TlsSetup make_tls_context(const GatewayConfig &config) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX *ctx = context->native_handle();
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No compression (CRIME) and no renegotiation, which a peer could use
    // to make the gateway do handshakes again and again on one connection.
    SSL_CTX_set_options(ctx,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection keeps no read and write buffers of OpenSSL's.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body come in one read, with what follows it.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    // A client that resumes an earlier session is taken back only into
    // sessions of this gateway's kind; without a context OpenSSL refuses
    // every resumption once client certificates are checked.
    static constexpr unsigned char kSessionContext[] = "nymgw";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // Sessions are resumed from their tickets, which the client keeps: the
    // gateway holds no cache of them that a flood of handshakes could fill.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    const auto fail = [](const std::string &what, const std::string &path, const std::string &reason) {
        return "cannot use the TLS " + what + " " + path + ": " + reason;
    };
    if (auto error = unreadable(config.tls_cert_file); !error.empty())
        return fail("certificate", config.tls_cert_file, error);
    if (SSL_CTX_use_certificate_chain_file(ctx, config.tls_cert_file.c_str()) != 1)
        return fail("certificate", config.tls_cert_file, openssl_reason());
    if (auto error = unreadable(config.tls_key_file); !error.empty())
        return fail("key", config.tls_key_file, error);
    if (SSL_CTX_use_PrivateKey_file(ctx, config.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("key", config.tls_key_file, openssl_reason());
    if (SSL_CTX_check_private_key(ctx) != 1)
        return "the TLS key " + config.tls_key_file + " does not match the certificate " +
               config.tls_cert_file + ": " + openssl_reason();

    if (!config.tls_client_ca_file.empty()) {
        const std::string &path = config.tls_client_ca_file;
        if (auto error = unreadable(path); !error.empty()) return fail("client CA file", path, error);
        if (SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1)
            return fail("client CA file", path, openssl_reason());
        // The CAs' names go to the client, so that it can pick a certificate.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(path.c_str());
        if (!names) return fail("client CA file", path, "no certificate in it");
        SSL_CTX_set_client_CA_list(ctx, names);
        // A client may come without a certificate (a caller that proves a
        // user instead); one that sends a certificate the CAs do not
        // vouch for fails its handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx, kMaxVerifyDepth);
    }
    ERR_clear_error();
    return context;
}

std::vector<std::string> verified_certificate_names(SSL *ssl) {
    std::vector<std::string> names;
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return names;
    const X509_NAME *subject = X509_get_subject_name(cert);
    for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(subject, NID_commonName, at))
        add_name(names, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    auto *alt = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (alt) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(alt, i);
            if (name->type == GEN_DNS) add_name(names, name->d.dNSName);
        }
        GENERAL_NAMES_free(alt);
    }
    return names;
}

std::string tls_failure_reason(const std::error_code &error, SSL *ssl) {
    std::string reason = error == asio::error::eof || error == asio::ssl::error::stream_truncated
                             ? std::string("the peer closed the connection")
                             : error.message();
    if (ssl) {
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK)
            reason += std::string(": client certificate: ") + X509_verify_cert_error_string(verified);
    }
    return reason;
}

}  // namespace nym::gw
