#include "gateway_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
        settings.config = std::move(config.value);
    }
    if (source.listen) settings.config.listen = *source.listen;
    if (source.monitor) settings.config.monitor_listen = *source.monitor;
    if (!settings.config.users_file.empty()) {
        auto users = check_users_file(settings.config.users_file);
        take_faults(read.errors, users);
        settings.users = std::move(users.value);
        if (auto warning = readable_by_others(settings.config.users_file, "users file"); !warning.empty())
            settings.warnings.push_back(std::move(warning));
    }
    if (!settings.config.access_file.empty()) {
        auto rules = check_access_file(settings.config.access_file);
        take_faults(read.errors, rules);
        settings.config.access_rules = std::move(rules.value);
    }
    return read;
}

bool others_can_read(mode_t mode, gid_t file_group, uid_t own_user, gid_t own_group) {
    if (mode & S_IROTH) return true;
    return (mode & S_IRGRP) && own_user != 0 && file_group != own_group;
}

std::string readable_by_others(const std::string &path, std::string_view what) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    if (!others_can_read(status.st_mode, status.st_gid, ::geteuid(), ::getegid())) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the " + std::string(what) + " " + path + " can be read by other accounts (mode " + mode +
           "): make it readable by the gateway's account only";
}

}  // namespace nym::gw
