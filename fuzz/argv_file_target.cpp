/*
 * Fuzz entry that decodes arbitrary bytes as an argument file and checks that they are either
 * refused with no arguments or encode back to the identical bytes.
 */
#include <string>
#include <string_view>
#include <vector>

#include "argv_file.h"
#include "fuzz_check.h"
#include "fuzz_targets.h"

using nym::fuzz::check;

int nym_fuzz_argv_file(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const nym::DecodedArgvFile decoded = nym::decode_argv_file(bytes);
    if (!decoded.error.empty()) {
        check(decoded.arguments.empty(), "a damaged argument file gives no arguments");
        return 0;
    }
    // Checked before encoding, so a breach of the limit is reported as the decoder's.
    check(decoded.arguments.size() <= nym::kMaxArgvFileArguments, "argument count within the limit");
    const std::vector<std::string_view> views(decoded.arguments.begin(), decoded.arguments.end());
    std::string encoded;
    check(nym::encode_argv_file(views, encoded).empty(), "decoded arguments can be encoded again");
    // Comparing bytes, not arguments, also catches two different files decoding alike.
    check(encoded == bytes, "decoded arguments encode to the same bytes");
    return 0;
}
