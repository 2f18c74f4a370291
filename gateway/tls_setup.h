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

// What the socket calls under one TLS session saw: the end of the stream,
// the errno of a failure, and whether a read found the socket emptied (it
// brought less than asked, or nothing yet), so that the link knows when to
// wait for it to become readable.
struct TlsSocketState {
    int fd = -1;
    bool eof = false;
    int error = 0;
    bool emptied = false;
};

// Makes ssl read and write its non-blocking socket directly, each record
// in one system call (no SIGPIPE for a peer that is gone), noting into
// state, which must outlive ssl. False when out of memory.
bool attach_tls_socket(SSL *ssl, TlsSocketState &state);

}  // namespace nym::gw
