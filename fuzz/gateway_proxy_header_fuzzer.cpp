/*
 * Hands each libFuzzer input to the PROXY protocol header target.
 */
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return nym_fuzz_gateway_proxy_header(data, size);
}
