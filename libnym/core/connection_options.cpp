// NymConnArgv: takes the connection and logon options out of the vector.
#include "connection_options.h"

#include <cstdio>

#include "argv.h"
#include "errors.h"

namespace nym {
namespace {

constexpr OptionSpec kConnectionOptions[] = {
    {"-d", true, kOptDestination},   {"-2", false, kOptSna},
    {"-3", false, kOptLogon},        {"-h", true, kOptHost},
    {"-s", true, kOptSystem},        {"-gui", false, kOptGui},
    {"-g", true, kOptGatewayHost},   {"-x", true, kOptGatewayService},
    {"-balanced", false, kOptBalanced}, {"-t", false, kOptTrace},
    {"-debug", false, kOptDebug},    {"-u", true, kOptUser},
    {"-p", true, kOptPassword},      {"-c", true, kOptClient},
    {"-l", true, kOptLanguage},
};

struct Records {
    ConnectionOptions *options;
    ConnectionSubrecord2 *sub2;
    ConnectionSubrecord4 *sub4;
};

void store_switch(int id, const Records &r) {
    switch (id) {
        case kOptSna: if (r.options) r.options->mode = NYM_MODE_SNA; break;
        case kOptLogon: if (r.options) r.options->mode = NYM_MODE_LOGON; break;
        case kOptBalanced: if (r.options) r.options->mode = NYM_MODE_BALANCED; break;
        case kOptTrace: if (r.options) r.options->trace = 1; break;
        case kOptGui: if (r.sub4) r.sub4->flags |= NYM_FLAG_GUI; break;
        case kOptDebug: if (r.sub4) r.sub4->flags |= NYM_FLAG_DEBUG; break;
        default: break;
    }
}

void store_value(int id, const char *value, const Records &r) {
    switch (id) {
        case kOptDestination: if (r.sub2) r.sub2->destination = value; break;
        case kOptHost: if (r.sub2) r.sub2->host = value; break;
        case kOptSystem: if (r.sub4) r.sub4->system = value; break;
        case kOptGatewayHost: if (r.sub4) r.sub4->gateway_host = value; break;
        case kOptGatewayService: if (r.sub4) r.sub4->gateway_service = value; break;
        case kOptUser: if (r.options) r.options->user = value; break;
        case kOptPassword: if (r.options) r.options->password = value; break;
        case kOptClient: if (r.options) r.options->client = value; break;
        case kOptLanguage: if (r.options) r.options->language = value; break;
        default: break;
    }
}

// Allocates nothing, so that the vector is always left whole.
void record_missing_value(std::string_view option) {
    char message[64];
    std::snprintf(message, sizeof message, "option %.*s needs a value", static_cast<int>(option.size()),
                  option.data());
    set_last_error(key::argument, "NymConnArgv", message);
}

}  // namespace

std::span<const OptionSpec> connection_option_specs() { return kConnectionOptions; }

std::int32_t take_connection_options(char **argv, ConnectionOptions *options, ConnectionSubrecord2 *sub2,
                                     ConnectionSubrecord4 *sub4) {
    if (argv == nullptr || argv[0] == nullptr) return 0;
    const Records records{options, sub2, sub4};
    std::int32_t result = 0;
    std::size_t kept = 1;  // the program name stays first
    std::size_t i = 1;
    while (argv[i] != nullptr) {
        const FoundOption found = read_option(kConnectionOptions, argv, i);
        if (found.spec == nullptr) {
            argv[kept++] = argv[i++];
            continue;
        }
        if (!found.spec->takes_value) {
            store_switch(found.spec->id, records);
        } else if (found.value_missing) {
            record_missing_value(found.spec->name);
            result = 1;
        } else {
            store_value(found.spec->id, found.value, records);
        }
        i += found.count;
    }
    argv[kept] = nullptr;
    return result;
}

}  // namespace nym
