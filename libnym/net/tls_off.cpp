// The library built without TLS: a destination with TLS = ON fails before
// anything is connected.
#include "errors.h"
#include "tls.h"

namespace nym::net {

// Satisfies the TLS interface with stubs: create() fails without touching its output, so no
// context here holds an OpenSSL object, and connect() fails without making a stream. The deleters
// therefore have nothing to free, and the stream methods are defined so that code calling them
// still links.
void SslContextFree::operator()(ssl_ctx_st *) const noexcept {}

void SslFree::operator()(ssl_st *) const noexcept {}

bool tls_built_in() {
    return false;
}

Status TlsContext::create(const TlsSettings &, const std::string &destination, TlsContext &) {
    return Status::fail(key::not_supported, "destination " + destination +
                                                " has TLS = ON, but this library was built without TLS");
}

TlsStream::~TlsStream() = default;

void TlsStream::shutdown() {}

Status TlsStream::connect(const TlsContext &, int, const std::string &, const std::string &, int,
                          std::unique_ptr<TlsStream> &) {
    return Status::fail(key::not_supported, "this library was built without TLS");
}

// Zeroes got before failing, so a caller that reads the count regardless sees no bytes moved.
TlsStream::Io TlsStream::read(void *, std::size_t, std::size_t &got, bool) {
    got = 0;
    return Io::failed;
}

bool TlsStream::pending() const {
    return false;
}

TlsStream::Io TlsStream::write(const void *, std::size_t, std::size_t &written) {
    written = 0;
    return Io::failed;
}

std::string TlsStream::description() const {
    return {};
}

}  // namespace nym::net
