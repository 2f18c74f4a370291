// The connection and logon options that NymConnArgv takes, shared with the
// argument-file scan so that a value of one of them (a password beginning
// with "-o", say) is never read as an argument-file option.
#pragma once

#include <span>

#include "options.h"

namespace nym {

enum ConnectionOptionId {
    kOptDestination,     // -d <destination>
    kOptSna,             // -2
    kOptLogon,           // -3
    kOptHost,            // -h <host>
    kOptSystem,          // -s <system number or name>
    kOptGui,             // -gui
    kOptGatewayHost,     // -g <gateway host or group>
    kOptGatewayService,  // -x <gateway service>
    kOptBalanced,        // -balanced
    kOptTrace,           // -t
    kOptDebug,           // -debug
    kOptUser,            // -u <user>
    kOptPassword,        // -p <password>
    kOptClient,          // -c <client>
    kOptLanguage,        // -l <language>
};

std::span<const OptionSpec> connection_option_specs();

}  // namespace nym
