// The library's side of TLS when TLS lives in libnym32-tls.so
// (tls_plugin.h): every call goes to the object, which is loaded from the
// folder of this library on the first TLS destination and kept for the life
// of the process. When it cannot be loaded, a destination with TLS = ON fails
// before anything is connected and says why.
#include <dlfcn.h>

#include "errors.h"
#include "tls_plugin.h"

#ifndef NYM_TLS_PLUGIN_FILE
#error "NYM_TLS_PLUGIN_FILE names the TLS object (libnym32-tls.so.MAJOR)"
#endif

namespace nym::net {
namespace {

struct Loaded {
    const TlsPlugin *table = nullptr;
    std::string failure;  // why it could not be loaded
};

// The object's exact path: beside the file this library was loaded from. A
// library not found that way (none is loaded from a path without a folder)
// leaves the name to the loader's search.
std::string plugin_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&plugin_path), &info) != 0 && info.dli_fname != nullptr) {
        const std::string self = info.dli_fname;
        const auto slash = self.rfind('/');
        if (slash != std::string::npos) return self.substr(0, slash + 1) + NYM_TLS_PLUGIN_FILE;
    }
    return NYM_TLS_PLUGIN_FILE;
}

Loaded load() {
    const std::string path = plugin_path();
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader's words name the file and say what failed.
        const char *why = ::dlerror();
        return {nullptr, why != nullptr ? std::string(why) : "cannot load " + path};
    }
    const auto entry = reinterpret_cast<NymTlsPluginEntry>(::dlsym(handle, kNymTlsPluginEntry));
    const TlsPlugin *table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || table->version != kTlsPluginVersion || table->size != sizeof(TlsPlugin)) {
        ::dlclose(handle);
        return {nullptr, path + " does not belong to this version of the library"};
    }
    return {table, {}};
}

const Loaded &plugin() {
    static const Loaded loaded = load();
    return loaded;
}

// Only reached through a context or stream that the object made.
const TlsPlugin &table() {
    return *plugin().table;
}

}  // namespace

void SslContextFree::operator()(ssl_ctx_st *context) const noexcept {
    if (context != nullptr) table().free_context(context);
}

void SslFree::operator()(ssl_st *ssl) const noexcept {
    if (ssl != nullptr) table().free_ssl(ssl);
}

bool tls_built_in() {
    return true;
}

Status TlsContext::create(const TlsSettings &settings, const std::string &destination, TlsContext &out) {
    const Loaded &loaded = plugin();
    if (loaded.table == nullptr) {
        return Status::fail(key::not_supported, "destination " + destination +
                                                    " has TLS = ON, but the library's TLS support " +
                                                    "cannot be used: " + loaded.failure);
    }
    return loaded.table->create_context(settings, destination, out);
}

TlsStream::~TlsStream() = default;

void TlsStream::shutdown() {
    table().shutdown(*this);
}

Status TlsStream::connect(const TlsContext &context, int fd, const std::string &host, const std::string &peer,
                          int timeout_ms, std::unique_ptr<TlsStream> &out) {
    return table().connect(context, fd, host, peer, timeout_ms, out);
}

TlsStream::Io TlsStream::read(void *data, std::size_t size, std::size_t &got, bool wait) {
    return table().read(*this, data, size, got, wait);
}

bool TlsStream::pending() const {
    return table().pending(*this);
}

TlsStream::Io TlsStream::write(const void *data, std::size_t size, std::size_t &written) {
    return table().write(*this, data, size, written);
}

std::string TlsStream::description() const {
    return table().description(*this);
}

}  // namespace nym::net
