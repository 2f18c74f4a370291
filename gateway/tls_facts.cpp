/*
 * Reduces TLS details to plain values for monitoring. A failed handshake goes through
 * classify_tls_failure, where the first matching check wins, and tls_failure_label names the
 * result. The classifier never gives timeout or tls_off.
 */
#include "tls_facts.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <ctime>

namespace nym::gw {

std::string_view tls_failure_label(TlsFailure failure) {
    switch (failure) {
        case TlsFailure::peer_closed:
            return "peer_closed";
        case TlsFailure::timeout:
            return "timeout";
        case TlsFailure::client_certificate:
            return "client_certificate";
        case TlsFailure::protocol_version:
            return "protocol_version";
        case TlsFailure::no_shared_cipher:
            return "no_shared_cipher";
        case TlsFailure::peer_alert:
            return "peer_alert";
        case TlsFailure::tls_off:
            return "tls_off";
        case TlsFailure::other:
            break;
    }
    return "other";
}

TlsFailure classify_tls_failure(const std::error_code &error, SSL *ssl) {
    // Comes first, so a rejected certificate counts as such however the connection then ended.
    // OpenSSL also reports X509_V_OK when the peer sent no certificate; that case is left to the
    // reason codes below.
    if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) return TlsFailure::client_certificate;
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
        error == std::errc::connection_reset || error == std::errc::broken_pipe)
        return TlsFailure::peer_closed;
    // Only OpenSSL's own errors are packed; another category's number would be misread as a
    // reason.
    if (error.category() != asio::error::get_ssl_category()) return TlsFailure::other;
    // Going through unsigned int keeps a value with its top bit set from being sign-extended into
    // a 64-bit long.
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
    const int reason = ERR_GET_REASON(code);
    // Must run before the offset test: the protocol version alert is 1000 + 70 = 1070 and would
    // otherwise count as peer_alert.
    switch (reason) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            return TlsFailure::client_certificate;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            return TlsFailure::protocol_version;
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_SHARED_GROUPS:
        case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
            return TlsFailure::no_shared_cipher;
        default:
            break;
    }
    // OpenSSL's reasons for the alerts a peer sends start at this offset.
    if (reason >= SSL_AD_REASON_OFFSET) return TlsFailure::peer_alert;
    return TlsFailure::other;
}

std::optional<std::int64_t> certificate_not_after(SSL_CTX *context) {
    if (!context) return std::nullopt;
    // Borrowed from the context, so it is not freed here.
    X509 *certificate = SSL_CTX_get0_certificate(context);
    if (!certificate) return std::nullopt;
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) != 1) return std::nullopt;
    // The parts are in UTC; mktime would read them as local time and shift the result.
    return static_cast<std::int64_t>(timegm(&parts));
}

}  // namespace nym::gw
