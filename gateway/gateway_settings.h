// Everything the gateway reads from files: the configuration, and the users
// file and the access file it names; --listen over the configuration's
// listen. Read at start, by --check-config, and again on SIGHUP, always the
// same way.
#pragma once

#include <optional>
#include <string>

#include "config.h"
#include "endpoint.h"
#include "text_parse.h"
#include "users.h"

namespace nym::gw {

// Where the settings come from: the command line's --config (empty: none,
// the defaults) and --listen.
struct SettingsSource {
    std::string config_file;
    std::optional<Endpoint> listen;
    std::optional<Endpoint> monitor;
};

// The settings (the access rules inside the configuration) and the users.
struct GatewaySettings {
    GatewayConfig config;
    std::optional<UsersTable> users;
};

// Reads the configuration, then the users file and the access file it
// names, each to its end: every fault of every file comes back. A file
// named on a faulty line is not read. The settings count only when there
// is no fault.
Checked<GatewaySettings> read_settings(const SettingsSource &source);

}  // namespace nym::gw
