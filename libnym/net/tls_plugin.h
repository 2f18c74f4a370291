// The TLS side of the library is a shared object of its own
// (libnym32-tls.so.MAJOR, installed beside libnym32.so.MAJOR), loaded when a
// destination first asks for TLS: a process that never uses TLS never loads
// OpenSSL, and starts as fast as one linked without it. The object hands the
// library this table of entry points; both are built from the same sources
// and the table's version and size must match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tls.h"

namespace nym::net {

// Raised whenever the table or the classes it passes change.
inline constexpr std::uint32_t kTlsPluginVersion = 2;

struct TlsPlugin {
    std::uint32_t version;
    std::uint32_t size;  // sizeof(TlsPlugin)
    void (*free_context)(ssl_ctx_st *context);
    void (*free_ssl)(ssl_st *ssl);
    Status (*create_context)(const TlsSettings &settings, const std::string &destination, TlsContext &out);
    Status (*connect)(const TlsContext &context, int fd, const std::string &host, const std::string &peer,
                      int timeout_ms, std::unique_ptr<TlsStream> &out);
    void (*shutdown)(TlsStream &stream);
    TlsStream::Io (*read)(TlsStream &stream, void *data, std::size_t size, std::size_t &got, bool wait);
    bool (*pending)(const TlsStream &stream);
    TlsStream::Io (*write)(TlsStream &stream, const void *data, std::size_t size, std::size_t &written);
    std::string (*description)(const TlsStream &stream);
};

}  // namespace nym::net

// The object's one exported function.
extern "C" {
using NymTlsPluginEntry = const nym::net::TlsPlugin *(*)();
}
inline constexpr const char *kNymTlsPluginEntry = "nym_tls_plugin";
