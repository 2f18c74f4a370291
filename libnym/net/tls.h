// TLS for connections to the gateway: the client side only. A TlsContext
// holds what a destination's TLS settings name (the CAs to trust, our own
// certificate), read before anything goes on the network; a TlsStream is one
// connection's TLS session on a connected socket. Reads and writes never
// wait (unless a read is told it may, for a receive without a time limit):
// they say what they need (readable or writable socket), and the frame
// stream waits with its own deadlines.
//
// Built without TLS (NYM_TLS off), creating a context fails with "this
// library was built without TLS", so nothing else is ever reached.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "config.h"
#include "socket_state.h"
#include "status.h"

// OpenSSL's own types, named here so that the header needs none of its
// headers.
struct ssl_st;
struct ssl_ctx_st;

namespace nym::net {

struct SslContextFree {
    void operator()(ssl_ctx_st *context) const noexcept;
};
struct SslFree {
    void operator()(ssl_st *ssl) const noexcept;
};

// True when this library can make TLS connections.
bool tls_built_in();

class TlsContext {
public:
    // Reads the CA file (or takes the system's CAs), and our certificate and
    // key when given. A fault names the destination, the key and the file,
    // with key NYM_ERROR_CONFIG; without TLS in this library, key
    // NYM_ERROR_NOT_SUPPORTED.
    static Status create(const TlsSettings &settings, const std::string &destination, TlsContext &out);

    ssl_ctx_st *get() const { return context_.get(); }
    const TlsSettings &settings() const { return settings_; }

private:
    std::unique_ptr<ssl_ctx_st, SslContextFree> context_;
    TlsSettings settings_;
};

class TlsStream {
public:
    // What a read or write came to.
    enum class Io {
        done,        // bytes moved
        want_read,   // try again once the socket is readable
        want_write,  // try again once the socket is writable
        closed,      // the peer ended the connection
        reset,       // the connection was reset (or broken by the peer)
        failed,      // TLS failed; failure() says why
    };

    // The TLS handshake on fd, connected to peer ("host:port", for messages)
    // within timeout_ms. The gateway's certificate must chain to the
    // context's CAs and name the host: settings' server name, else host; an
    // address is checked as an address, a name as a DNS name (and sent as
    // SNI). A failure says why, naming the gateway, with key
    // NYM_ERROR_COMMUNICATION: "TLS handshake with gateway <peer> failed:
    // certificate verify failed: certificate has expired".
    static Status connect(const TlsContext &context, int fd, const std::string &host, const std::string &peer,
                          int timeout_ms, std::unique_ptr<TlsStream> &out);

    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;
    ~TlsStream();

    // Reads some bytes. With wait, a read that needs bytes from the socket
    // waits for them (as long as it takes), instead of saying want_read.
    Io read(void *data, std::size_t size, std::size_t &got, bool wait = false);
    // True when OpenSSL holds bytes it has read from the socket and not yet
    // handed out: a read may bring some though the socket is not readable.
    bool pending() const;
    // True when the last read found the socket emptied (it brought less
    // than asked, or nothing): unless pending(), more waits for the socket.
    bool socket_emptied() const { return socket_.emptied; }
    // Writes some of the bytes (whole TLS records of them); after want_read
    // or want_write, call again with the same bytes.
    Io write(const void *data, std::size_t size, std::size_t &written);
    // Tells the gateway that the session ends (close_notify), when it can
    // still be told without waiting. The socket stays open; the owner closes
    // it after this.
    void shutdown();
    // Why the last read or write failed.
    const std::string &failure() const { return failure_; }
    // "TLSv1.3 TLS_AES_256_GCM_SHA384, gateway certificate CN=... verified
    // for NAME", for traces.
    std::string description() const;

    // Plain data bytes that one TLS record carries at most: writes are
    // gathered into records of this size.
    static constexpr std::size_t kRecordBytes = 16384;

private:
    TlsStream() = default;
    Io classify(int result);

    tls::SocketState socket_;
    std::unique_ptr<ssl_st, SslFree> ssl_;
    std::string verified_name_;
    bool broken_ = false;
    std::string failure_;
};

}  // namespace nym::net
