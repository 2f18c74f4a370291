// Prints every key that the settings readers know, one a line, from their
// own tables: "library KEY" for a destination of zolnym.ini and, where the
// gateway is built, "gateway KEY" for nymgw's configuration file. The man
// page test looks each of them up in its page.
#include <cstdio>
#include <string_view>

#include "libnym/net/config.h"
#if NYM_HAVE_GATEWAY
#include "gateway/config.h"
#endif

namespace {

void print_keys(const char *reader, const std::vector<std::string_view> &keys) {
    for (const std::string_view key : keys)
        std::printf("%s %.*s\n", reader, static_cast<int>(key.size()), key.data());
}

}  // namespace

int main() {
    print_keys("library", nym::net::destination_keys());
#if NYM_HAVE_GATEWAY
    print_keys("gateway", nym::gw::config_keys());
#endif
    return 0;
}
