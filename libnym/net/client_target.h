// Where NymOpen connects to and how it identifies itself, worked out from
// the options that NymConnArgv stored and from the configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "config.h"
#include "nym.h"
#include "status.h"

namespace nym::net {

// The gateway part (program_id for OPEN, host and service of the gateway,
// the timeouts, trace) comes from the destination, -h, -g and -x.
struct ClientTarget : GatewayEndpoint {
    bool logon = false;            // LOGON (TYPE=A, -3, -balanced), else OPEN of program_id
    std::uint8_t compression = 0;  // the destination's COMPRESSION codec, 0 for off
    int call_timeout_ms = 0;       // CALL_TIMEOUT_MS or NYM_CALL_TIMEOUT_MS; 0: no limit
    std::string origin;            // "destination FILER", "host H system 00", for traces
};

// sub2 and sub4 may be null (options not given).
Status resolve_client_target(const ConnectionOptions &options, const ConnectionSubrecord2 *sub2,
                             const ConnectionSubrecord4 *sub4, ClientTarget &out);

}  // namespace nym::net
