// The gateway's side of TLS: the server context made from the settings
// (certificate, key, the CAs of client certificates), and what a finished
// handshake tells about the peer. The certificate and key are loaded at
// start, so that a file that cannot be used (or a certificate that has
// expired) stops the gateway there.
//
// What a client sends of itself is bounded: its certificate list in bytes
// and in certificates, so that a list padded with junk certificates cannot
// make checking it expensive; and a session resumed from its ticket keeps
// its client certificate's identity only while that certificate is valid
// (the ticket's lifetime ends with it, and a ticket whose certificate has
// expired is not taken: the client has to show its certificate again).
#pragma once

#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "config.h"

namespace nym::gw {

// Names taken from one client certificate at most; a certificate with more
// DNS names than that is unusual, and only its first ones count.
inline constexpr std::size_t kMaxCertNames = 64;
// CAs between a client certificate and the gateway's CA at most.
inline constexpr int kMaxVerifyDepth = 4;
// Certificates a client may send: its own, the CAs above it and the root.
inline constexpr int kMaxPeerCerts = kMaxVerifyDepth + 2;
// Bytes of the certificate list a client may send: kMaxPeerCerts large
// certificates (RSA 4096 bits, a few KiB each) fit.
inline constexpr long kMaxPeerCertListBytes = 16 * 1024;
// A gateway certificate that ends within this many days is warned of.
inline constexpr int kCertificateWarningDays = 14;

// What loading the TLS files came to: the context, or why it cannot be
// made (naming the file and giving OpenSSL's reason); and what is wrong
// without being a fault (a certificate that ends soon, a key that others
// can read), for the check's output and the log.
struct TlsSetup {
    std::unique_ptr<asio::ssl::context> context;  // null after a fault
    std::string fault;
    std::vector<std::string> warnings;
};

TlsSetup make_tls_context(const GatewayConfig &config);

// The subject CNs and DNS names of the peer's certificate, when it sent one
// and it was verified; empty otherwise. Names that are not 1 to
// kMaxCertNameLength visible characters are left out.
std::vector<std::string> verified_certificate_names(SSL *ssl);

// Why a TLS handshake failed, for the log.
std::string tls_failure_reason(const std::error_code &error, SSL *ssl);

}  // namespace nym::gw
