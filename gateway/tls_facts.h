// What the monitoring port tells of TLS: why handshakes failed, by a small
// fixed set of reasons (so that /metrics has a bounded set of labels), and
// when the gateway's certificate stops being valid.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace nym::gw {

enum class TlsFailure {
    peer_closed,         // the peer closed or reset the connection in its handshake
    timeout,             // no TLS handshake within the handshake's time
    client_certificate,  // no client certificate where one is wanted, or one that was not verified
    protocol_version,    // no TLS version that both sides speak
    no_shared_cipher,    // no cipher, group or signature algorithm that both sides have
    peer_alert,          // the peer ended the handshake with an alert (it refused our certificate, say)
    tls_off,             // a TLS handshake at a gateway with tls = off
    other,
};
inline constexpr std::size_t kTlsFailureKinds = static_cast<std::size_t>(TlsFailure::other) + 1;

// The label of /metrics: "peer_closed", "timeout", ...
std::string_view tls_failure_label(TlsFailure failure);

// What a failed handshake's error (as FrameLink reports it: the end of the
// stream, an errno, or OpenSSL's packed error) and the verification of the
// peer's certificate say.
TlsFailure classify_tls_failure(const std::error_code &error, SSL *ssl);

// The end of the certificate's validity (notAfter) in seconds since the
// epoch; nullopt without a certificate.
std::optional<std::int64_t> certificate_not_after(SSL_CTX *context);

}  // namespace nym::gw
