#include "client_target.h"

#include "config.h"
#include "errors.h"

namespace nym::net {
namespace {

bool given(const char *text) {
    return text != nullptr && *text != '\0';
}

// -3 and -balanced with -h: the gateway of the system at that host.
Status logon_to_host(const ConnectionSubrecord2 &sub2, const ConnectionSubrecord4 *sub4, ClientTarget &out) {
    const char *system = sub4 != nullptr && given(sub4->system) ? sub4->system : kDefaultSystemNumber;
    if (!valid_system_number(system)) {
        return Status::fail(key::argument,
                            "system number (-s) must be two digits, not '" + std::string(system) + "'");
    }
    out.logon = true;
    out.host = sub2.host;
    out.service = system_service(system);
    out.origin = "host " + out.host + " system " + system;
    return {};
}

Status from_destination(const char *name, bool wants_logon, const ConnectionSubrecord4 *sub4,
                        ClientTarget &out) {
    Destination d;
    bool missing = false;
    if (Status s = load_destination(name, d, &missing); !s) {
        // With a gateway given in full (-g and -x), a destination that the
        // configuration does not define is the program ID to open there.
        const bool gateway_given =
            sub4 != nullptr && given(sub4->gateway_host) && given(sub4->gateway_service);
        if (!missing || !gateway_given || wants_logon) return s;
        out.program_id = name;
        out.origin = std::string("program ") + name;
        return {};
    }
    if (wants_logon && d.type != DestinationType::logon) {
        return Status::fail(key::argument, "destination " + d.name + " is of TYPE=R; -3 needs TYPE=A or -h");
    }
    out.logon = d.type == DestinationType::logon;
    take_endpoint(d, out);
    out.compression = d.compression;
    out.call_timeout_ms = d.call_timeout_ms;
    out.origin = "destination " + d.name;
    return {};
}

Status choose_target(const ConnectionOptions &options, const ConnectionSubrecord2 *sub2,
                     const ConnectionSubrecord4 *sub4, ClientTarget &out) {
    const bool wants_logon = options.mode == NYM_MODE_LOGON || options.mode == NYM_MODE_BALANCED;
    if (options.mode == NYM_MODE_SNA)
        return Status::fail(key::not_supported, "SNA mode (-2) is not supported");
    // A zeroed record (mode 0) is the default mode, so that
    // `ConnectionOptions options = {0};` needs nothing more.
    if (!wants_logon && options.mode != NYM_MODE_DESTINATION && options.mode != 0) {
        return Status::fail(key::argument, "unknown connection mode " + std::to_string(options.mode));
    }
    if (wants_logon && sub2 != nullptr && given(sub2->host)) return logon_to_host(*sub2, sub4, out);
    if (sub2 != nullptr && given(sub2->destination))
        return from_destination(sub2->destination, wants_logon, sub4, out);
    if (wants_logon) return Status::fail(key::argument, "logon (-3) needs a host (-h) or a destination (-d)");
    return Status::fail(key::argument, "no destination given (-d)");
}

}  // namespace

Status resolve_client_target(const ConnectionOptions &options, const ConnectionSubrecord2 *sub2,
                             const ConnectionSubrecord4 *sub4, ClientTarget &out) {
    out = ClientTarget{};
    out.trace = options.trace != 0;
    if (Status s = choose_target(options, sub2, sub4, out); !s) return s;
    // The environment sets the call deadline and the table limit for this
    // process, with or without a destination.
    if (Status s = milliseconds_from_environment(kCallTimeoutEnvironment, out.call_timeout_ms); !s) return s;
    if (Status s = table_bytes_from_environment(kMaxTableBytesEnvironment, out.max_table_bytes); !s) return s;
    // -g and -x select another gateway for any kind of connection; either
    // one replaces a group by one gateway (the group's first one for what
    // is not given).
    if (sub4 != nullptr && given(sub4->gateway_host)) {
        out.host = sub4->gateway_host;
        out.group.clear();
    }
    if (sub4 != nullptr && given(sub4->gateway_service)) {
        out.service = sub4->gateway_service;
        out.group.clear();
    }
    return resolve_service(out.service, out.port);
}

}  // namespace nym::net
