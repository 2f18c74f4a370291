/*
 * Builds one set of settings in layers: the configuration file, then the endpoints given in the
 * source, then the users and access files that the result names. Faults pile up in one list while
 * reading goes on.
 */
#include "gateway_settings.h"

#include <iterator>

namespace nym::gw {
namespace {

// Moves the faults of one file behind those found before.
template <class Value>
void take_faults(std::vector<std::string> &into, Checked<Value> &checked) {
    into.insert(into.end(), std::make_move_iterator(checked.errors.begin()),
                std::make_move_iterator(checked.errors.end()));
}

}  // namespace

Checked<GatewaySettings> read_settings(const SettingsSource &source) {
    Checked<GatewaySettings> read;
    auto &settings = read.value;
    if (!source.config_file.empty()) {
        auto config = check_config_file(source.config_file);
        take_faults(read.errors, config);
        // Taken even when there were faults, so that the files it names are still checked in the
        // same pass.
        settings.config = std::move(config.value);
    }
    // Must follow the assignment of the whole configuration above, which would overwrite these
    // endpoints.
    if (source.listen) settings.config.listen = *source.listen;
    if (source.monitor) settings.config.monitor_listen = *source.monitor;
    if (!settings.config.users_file.empty()) {
        auto users = check_users_file(settings.config.users_file);
        take_faults(read.errors, users);
        settings.users = std::move(users.value);
    }
    if (!settings.config.access_file.empty()) {
        auto rules = check_access_file(settings.config.access_file);
        take_faults(read.errors, rules);
        settings.config.access_rules = std::move(rules.value);
    }
    return read;
}

}  // namespace nym::gw
