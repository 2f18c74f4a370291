// nymgw --help and --version.
#pragma once

#include <cstdio>

namespace nym::gw {

void print_usage(std::FILE *out);

// nymgw --version: the version, the protocol version and the codecs whose
// packed table data the gateway passes on.
void print_version(std::FILE *out);

}  // namespace nym::gw
