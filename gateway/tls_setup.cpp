#include "tls_setup.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "access_rules.h"
#include "gateway_settings.h"
#include "text_parse.h"
#include "tls_bio.h"

namespace nym::gw {
namespace {

using tls::unreadable;

constexpr long kSecondsPerDay = 24 * 60 * 60;

// "2026-12-15T20:30:00Z"
std::string utc_text(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The last second of cert's validity, into end; false when it cannot be read.
bool end_of(const X509 *cert, std::time_t &end) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) != 1) return false;
    end = timegm(&parts);
    return true;
}

// Seconds from now to the end of cert's validity, negative once it is over
// (and when its end cannot be read).
long seconds_left(const X509 *cert) {
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) != 1) return -1;
    return days * kSecondsPerDay + seconds;
}

std::string subject_text(const X509 *cert) {
    BIO *out = BIO_new(BIO_s_mem());
    if (!out) return "?";
    X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text = printable(std::string_view(data, size > 0 ? static_cast<std::size_t>(size) : 0));
    BIO_free(out);
    return text;
}

// The gateway's certificate and the CAs after it in its file have not
// expired: else the fault; one that ends within kCertificateWarningDays is
// a warning.
void check_certificate_ends(SSL_CTX *ctx, const std::string &path, TlsSetup &setup) {
    const X509 *own = SSL_CTX_get0_certificate(ctx);
    const X509 *first = nullptr;
    std::time_t first_end = 0;
    const auto consider = [&](const X509 *cert) {
        std::time_t end = 0;
        if (cert && end_of(cert, end) && (!first || end < first_end)) {
            first = cert;
            first_end = end;
        }
    };
    consider(own);
    STACK_OF(X509) *chain = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &chain);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) consider(sk_X509_value(chain, i));
    if (!first) return;
    const std::string which =
        first == own ? std::string("it") : "the CA certificate \"" + subject_text(first) + "\" in it";
    const std::time_t now = std::time(nullptr);
    if (first_end < now) {
        setup.fault =
            "cannot use the TLS certificate " + path + ": " + which + " expired on " + utc_text(first_end);
        return;
    }
    const long days = static_cast<long>((first_end - now) / kSecondsPerDay);
    if (days >= kCertificateWarningDays) return;
    const std::string when = days == 0   ? std::string("in less than a day")
                             : days == 1 ? std::string("in 1 day")
                                         : "in " + std::to_string(days) + " days";
    setup.warnings.push_back("the TLS certificate " + path + (which == "it" ? std::string() : ": " + which) +
                             " expires " + when + ", on " + utc_text(first_end));
}

// Checks a client's certificates as OpenSSL would, unless it sent more than
// a chain of kMaxVerifyDepth CAs can use: then it is refused before any of
// them is looked at as a candidate issuer.
int verify_bounded_chain(X509_STORE_CTX *store, void *) {
    const STACK_OF(X509) *sent = X509_STORE_CTX_get0_untrusted(store);
    if (sent && sk_X509_num(sent) > kMaxPeerCerts) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        return 0;
    }
    return X509_verify_cert(store);
}

// A new ticket lasts no longer than the client certificate of its session:
// the lifetime the client is told, and the one the ticket carries. At
// least a second, since OpenSSL fails the handshake for a lifetime of 0; a
// ticket whose certificate has expired is not taken in any case.
int end_ticket_with_certificate(SSL *ssl, void *) {
    SSL_SESSION *session = SSL_get_session(ssl);
    const X509 *peer = session ? SSL_SESSION_get0_peer(session) : nullptr;
    if (!peer) return 1;
    const long left = std::max(seconds_left(peer), 1L);
    if (left < SSL_SESSION_get_timeout(session)) SSL_SESSION_set_timeout(session, left);
    return 1;
}

// A ticket whose lifetime is over, or whose client certificate has expired
// since, is not taken: the handshake goes on as a full one (where the
// certificate is checked again) and makes a new ticket. Otherwise OpenSSL's
// own answer.
SSL_TICKET_RETURN take_ticket(SSL *, SSL_SESSION *session, const unsigned char *, std::size_t,
                              SSL_TICKET_STATUS status, void *) {
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW)
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    const X509 *peer = SSL_SESSION_get0_peer(session);
    const long age = static_cast<long>(std::time(nullptr)) - SSL_SESSION_get_time(session);
    if (age > SSL_SESSION_get_timeout(session) || (peer && seconds_left(peer) < 0))
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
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

}  // namespace

TlsSetup make_tls_context(const GatewayConfig &config) {
    TlsSetup setup;
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX *ctx = context->native_handle();
    ERR_clear_error();
    tls::harden_context(ctx);
    // No compression (CRIME).
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection keeps no read and write buffers of OpenSSL's.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // A client's certificate message longer than this fails the handshake
    // as soon as its length is known.
    SSL_CTX_set_max_cert_list(ctx, kMaxPeerCertListBytes);
    // A client that resumes an earlier session is taken back only into
    // sessions of this gateway's kind; without a context OpenSSL refuses
    // every resumption once client certificates are checked.
    static constexpr unsigned char kSessionContext[] = "nymgw";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // Sessions are resumed from their tickets, which the client keeps: the
    // gateway holds no cache of them that a flood of handshakes could fill.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_ticket_cb(ctx, end_ticket_with_certificate, take_ticket, nullptr);

    const auto fail = [&setup](const std::string &what, const std::string &path, const std::string &reason) {
        setup.fault = "cannot use the TLS " + what + " " + path + ": " + reason;
        return std::move(setup);
    };
    if (auto error = unreadable(config.tls_cert_file); !error.empty())
        return fail("certificate", config.tls_cert_file, error);
    if (SSL_CTX_use_certificate_chain_file(ctx, config.tls_cert_file.c_str()) != 1)
        return fail("certificate", config.tls_cert_file, tls::queued_reasons());
    check_certificate_ends(ctx, config.tls_cert_file, setup);
    if (!setup.fault.empty()) return setup;
    if (auto error = unreadable(config.tls_key_file); !error.empty())
        return fail("key", config.tls_key_file, error);
    if (SSL_CTX_use_PrivateKey_file(ctx, config.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("key", config.tls_key_file, tls::queued_reasons());
    if (SSL_CTX_check_private_key(ctx) != 1) {
        setup.fault = "the TLS key " + config.tls_key_file + " does not match the certificate " +
                      config.tls_cert_file + ": " + tls::queued_reasons();
        return setup;
    }
    if (auto warning = readable_by_others(config.tls_key_file, "TLS key"); !warning.empty())
        setup.warnings.push_back(std::move(warning));

    if (!config.tls_client_ca_file.empty()) {
        const std::string &path = config.tls_client_ca_file;
        if (auto error = unreadable(path); !error.empty()) return fail("client CA file", path, error);
        if (SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1)
            return fail("client CA file", path, tls::queued_reasons());
        // The CAs' names go to the client, so that it can pick a certificate.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(path.c_str());
        if (!names) return fail("client CA file", path, "no certificate in it");
        SSL_CTX_set_client_CA_list(ctx, names);
        // A client may come without a certificate (a caller that proves a
        // user instead); one that sends a certificate the CAs do not
        // vouch for fails its handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx, kMaxVerifyDepth);
        SSL_CTX_set_cert_verify_callback(ctx, verify_bounded_chain, nullptr);
    }
    ERR_clear_error();
    setup.context = std::move(context);
    return setup;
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
