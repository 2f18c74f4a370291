// The entry point of libnym32-tls.so: the TLS classes of tls.cpp, compiled
// into this object, handed to the library as a table.
#include "tls_plugin.h"

namespace nym::net {
namespace {

const TlsPlugin kTable{
    kTlsPluginVersion,
    sizeof(TlsPlugin),
    [](ssl_ctx_st *context) { SslContextFree{}(context); },
    [](ssl_st *ssl) { SslFree{}(ssl); },
    &TlsContext::create,
    &TlsStream::connect,
    [](TlsStream &stream) { stream.shutdown(); },
    [](TlsStream &stream, void *data, std::size_t size, std::size_t &got, bool wait) {
        return stream.read(data, size, got, wait);
    },
    [](const TlsStream &stream) { return stream.pending(); },
    [](TlsStream &stream, const void *data, std::size_t size, std::size_t &written) {
        return stream.write(data, size, written);
    },
    [](const TlsStream &stream) { return stream.description(); },
};

}  // namespace
}  // namespace nym::net

extern "C" __attribute__((visibility("default"))) const nym::net::TlsPlugin *nym_tls_plugin() {
    return &nym::net::kTable;
}
