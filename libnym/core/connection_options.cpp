// NymConnArgv: takes the connection and logon options out of the vector.
#include "connection_options.h"

#include <cstdio>

#include "argv.h"
#include "errors.h"

namespace nym {
namespace {

// Order here does not affect matching: a whole word is tried first, then the longest value option
// that begins the argument. So "-debug" is the switch, while "-debugx" is "-d" with the value
// "ebugx".
constexpr OptionSpec kConnectionOptions[] = {
    {"-d", true, kOptDestination}, {"-2", false, kOptSna},           {"-3", false, kOptLogon},
    {"-h", true, kOptHost},        {"-s", true, kOptSystem},         {"-gui", false, kOptGui},
    {"-g", true, kOptGatewayHost}, {"-x", true, kOptGatewayService}, {"-balanced", false, kOptBalanced},
    {"-t", false, kOptTrace},      {"-debug", false, kOptDebug},     {"-u", true, kOptUser},
    {"-p", true, kOptPassword},    {"-c", true, kOptClient},         {"-l", true, kOptLanguage},
};

struct Records {
    // None of the three pointers is null: take_connection_options puts a scratch record in place
    // of a missing one, so the helpers store without checking.
    ConnectionOptions *options;
    ConnectionSubrecord2 *sub2;
    ConnectionSubrecord4 *sub4;
};

// The text field that a value option sets, or null for a switch.
const char **value_field(int id, const Records &r) {
    switch (id) {
        case kOptDestination:
            return &r.sub2->destination;
        case kOptHost:
            return &r.sub2->host;
        case kOptSystem:
            return &r.sub4->system;
        case kOptGatewayHost:
            return &r.sub4->gateway_host;
        case kOptGatewayService:
            return &r.sub4->gateway_service;
        case kOptUser:
            return &r.options->user;
        case kOptPassword:
            return &r.options->password;
        case kOptClient:
            return &r.options->client;
        case kOptLanguage:
            return &r.options->language;
        default:
            return nullptr;
    }
}

// The three mode switches overwrite one another, so after "-2 -3" the mode is NYM_MODE_LOGON. The
// two flags are or-ed in and leave the other bits of flags as they were.
void store_switch(int id, const Records &r) {
    switch (id) {
        case kOptSna:
            r.options->mode = NYM_MODE_SNA;
            break;
        case kOptLogon:
            r.options->mode = NYM_MODE_LOGON;
            break;
        case kOptBalanced:
            r.options->mode = NYM_MODE_BALANCED;
            break;
        case kOptTrace:
            r.options->trace = 1;
            break;
        case kOptGui:
            r.sub4->flags |= NYM_FLAG_GUI;
            break;
        case kOptDebug:
            r.sub4->flags |= NYM_FLAG_DEBUG;
            break;
        default:
            break;
    }
}

// Allocates nothing, so that the vector is always left whole.
void record_missing_value(std::string_view option) {
    char message[64];
    // The name is a view with no promised terminator, hence the explicit length.
    std::snprintf(message, sizeof message, "option %.*s needs a value", static_cast<int>(option.size()),
                  option.data());
    set_last_error(key::argument, "NymConnArgv", message);
}

}  // namespace

std::span<const OptionSpec> connection_option_specs() {
    return kConnectionOptions;
}

// Compacts the vector in place: {"prog", "-u", "bob", "file", "-t", null} becomes {"prog", "file",
// null}, with user "bob" and trace 1. Fields of options that do not occur keep what the caller put
// there.
std::int32_t take_connection_options(char **argv, ConnectionOptions *options, ConnectionSubrecord2 *sub2,
                                     ConnectionSubrecord4 *sub4) {
    if (argv == nullptr || argv[0] == nullptr) return 0;
    // A null record is not written: its options go to a scratch copy.
    ConnectionOptions scratch_options{};
    ConnectionSubrecord2 scratch_sub2{};
    ConnectionSubrecord4 scratch_sub4{};
    const Records records{options != nullptr ? options : &scratch_options,
                          sub2 != nullptr ? sub2 : &scratch_sub2, sub4 != nullptr ? sub4 : &scratch_sub4};
    std::int32_t result = 0;
    std::size_t kept = 1;  // the program name stays first
    std::size_t i = 1;
    while (argv[i] != nullptr) {
        const FoundOption found = read_option(kConnectionOptions, argv, i);
        if (found.spec == nullptr) {
            // kept never passes i, so this overwrites only entries that have already been read.
            argv[kept++] = argv[i++];
            continue;
        }
        if (!found.spec->takes_value) {
            store_switch(found.spec->id, records);
        } else if (found.value_missing) {
            record_missing_value(found.spec->name);
            // Only the last argument can lack its value, so the loop ends after this. The option
            // is still removed, and the options before it stay stored.
            result = 1;
        } else {
            // Stores a pointer into the argument strings, not a copy, so those must outlive the
            // records. When an option is repeated, the last value wins.
            if (const char **field = value_field(found.spec->id, records)) *field = found.value;
        }
        i += found.count;
    }
    // Entries after this terminator are leftovers of the move.
    argv[kept] = nullptr;
    return result;
}

}  // namespace nym
