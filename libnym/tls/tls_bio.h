// The OpenSSL glue that the gateway and the library's TLS object share: a
// session that reads and writes its socket itself, what an OpenSSL call on
// it came to, the hardening every context gets, and the reasons OpenSSL
// gives for a fault.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

#include "socket_state.h"

namespace nym::tls {

// ---- The socket under TLS ---------------------------------------------------
// OpenSSL's own socket I/O writes with write(), which raises SIGPIPE when the
// peer is gone. These calls use send with MSG_NOSIGNAL, one system call per
// record, and note the end of the stream and errno into the SocketState.
// Reads do not wait unless the state says the read in progress may.

// The method, made once and kept for the life of the process; null when out
// of memory.
const BIO_METHOD *socket_method();

// Makes ssl read and write state.fd directly, noting into state, which must
// outlive ssl. False when out of memory.
bool attach_socket(SSL *ssl, SocketState &state);

struct SslFree {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};

// ---- What a call came to ----------------------------------------------------
enum class Io {
    done,           // the call succeeded (it returned 1)
    want_read,      // try again once the socket is readable
    want_write,     // try again once the socket is writable
    closed,         // the peer's close_notify
    socket_failed,  // the socket failed or ended: its SocketState says how
    tls_failed,     // TLS failed (an alert, a broken record): OpenSSL's queue says why
};

// What the OpenSSL call on ssl that returned result came to.
Io outcome(SSL *ssl, int result);

// ---- Contexts ---------------------------------------------------------------
// What both ends set on every context: TLS 1.2 at least, no renegotiation
// (a peer could use it to make the other end do handshakes again and again
// on one connection), a record's header and body in one read with what
// follows it, and no pass phrase asked on the terminal (a key protected by
// one fails to load: nobody is there to type it).
void harden_context(SSL_CTX *ctx);

// Empty when path is a regular file that can be opened for reading, else
// the reason. Checked before OpenSSL opens it, since OpenSSL would wait on
// a FIFO.
std::string unreadable(const std::string &path);

// The reason of OpenSSL's latest error, or fallback when it has none; the
// queue is left as it is.
std::string latest_reason(const char *fallback);

// OpenSSL's queue of errors, oldest first, each as "reason (library)"; the
// queue is emptied. A few at most: the first ones say what went wrong.
std::string queued_reasons();

}  // namespace nym::tls
