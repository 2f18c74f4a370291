// Everything the gateway reads from files: the configuration, and the users
// file and the access file it names; --listen over the configuration's
// listen. Read at start, by --check-config, and again on SIGHUP, always the
// same way.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // What is wrong without being a fault (a users file that others can
    // read): the check prints it, the start and a reload log it.
    std::vector<std::string> warnings;
};

// Reads the configuration, then the users file and the access file it
// names, each to its end: every fault of every file comes back. A file
// named on a faulty line is not read. The settings count only when there
// is no fault; the warnings come back either way.
Checked<GatewaySettings> read_settings(const SettingsSource &source);

// Whether accounts other than the gateway's can read a file of this mode
// and group: every account (o+r), or the members of a group that is not the
// gateway's own (g+r). Run as root (an administrator's --check-config), the
// process cannot tell which group the gateway runs as, and only o+r counts.
bool others_can_read(mode_t mode, gid_t file_group, uid_t own_user, gid_t own_group);

// "the WHAT PATH can be read by other accounts (mode 0644): make it
// readable by the gateway's account only" for a file of secrets that
// others_can_read; empty otherwise, and when the file cannot be looked at
// (reading it reports that).
std::string readable_by_others(const std::string &path, std::string_view what);

}  // namespace nym::gw
