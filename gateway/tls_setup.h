// The gateway's side of TLS: the server context made from the settings
// (certificate, key, the CAs of client certificates), and what a finished
// handshake tells about the peer. The certificate and key are loaded at
// start, so that a file that cannot be used stops the gateway there.
#pragma once

#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "config.h"

namespace nym::gw {

// Names taken from one client certificate at most; a certificate with more
// DNS names than that is unusual, and only its first ones count.
inline constexpr std::size_t kMaxCertNames = 64;

// Either the context or why it cannot be made, naming the file and giving
// OpenSSL's reason.
using TlsSetup = std::variant<std::unique_ptr<asio::ssl::context>, std::string>;

TlsSetup make_tls_context(const GatewayConfig &config);

// The subject CNs and DNS names of the peer's certificate, when it sent one
// and it was verified; empty otherwise. Names that are not 1 to
// kMaxCertNameLength visible characters are left out.
std::vector<std::string> verified_certificate_names(SSL *ssl);

// Why a TLS handshake failed, for the log.
std::string tls_failure_reason(const std::error_code &error, SSL *ssl);

}  // namespace nym::gw
