// The check used by the fuzz targets: a broken promise of a parser aborts
// with the reason, which libFuzzer records together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace nym::fuzz {

inline void check(bool holds, const char *promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz target: broken promise: %s\n", promise);
    std::abort();
}

}  // namespace nym::fuzz
