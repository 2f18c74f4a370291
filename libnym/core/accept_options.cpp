// The registration options that NymAccept reads from a server's vector.
#include "argv.h"
#include "options.h"

namespace nym {
namespace {

// These ids tie the rows of the table below to the cases in store.
enum AcceptOptionId { kProgramId, kGatewayHost, kGatewayService, kDestination, kTrace };

// The flag says whether the option takes a value; -t is the one that does not, so store ignores
// the value for it.
constexpr OptionSpec kAcceptOptions[] = {
    {"-a", true, kProgramId},   {"-g", true, kGatewayHost}, {"-x", true, kGatewayService},
    {"-D", true, kDestination}, {"-t", false, kTrace},
};

void store(AcceptOptions &out, int id, const char *value) {
    switch (id) {
        case kProgramId:
            out.program_id = value;
            break;
        case kGatewayHost:
            out.gateway_host = value;
            break;
        case kGatewayService:
            out.gateway_service = value;
            break;
        case kDestination:
            out.destination = value;
            break;
        case kTrace:
            out.trace = true;
            break;
        default:
            break;
    }
}

}  // namespace

AcceptOptions scan_accept_options(char *const *argv) {
    AcceptOptions out;
    // With an empty vector, starting at index 1 would read past the null entry.
    if (argv == nullptr || argv[0] == nullptr) return out;
    std::size_t i = 1;
    while (argv[i] != nullptr) {
        const FoundOption found = read_option(kAcceptOptions, argv, i);
        // An unknown argument is stepped over alone, so options after it are still found.
        if (found.spec == nullptr) {
            if (out.first_unknown == nullptr) out.first_unknown = argv[i];
            ++i;
            continue;
        }
        if (found.value_missing) {
            if (out.missing_value == nullptr) out.missing_value = argv[i];
        } else {
            store(out, found.spec->id, found.value);
        }
        // The count covers a separate value too, so in "-a" "-t" the "-t" becomes the program ID
        // and does not switch tracing on.
        i += found.count;
    }
    return out;
}

}  // namespace nym
