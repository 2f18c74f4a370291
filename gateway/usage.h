// nymgw --help.
#pragma once

#include <cstdio>

namespace nym::gw {

void print_usage(std::FILE *out);

}  // namespace nym::gw
