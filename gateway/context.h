// What every connection of one gateway shares: the settings, the users,
// the registry of program IDs, the open links, the queue of password
// checks and what a stopping gateway drains. Used from the event loop's
// thread only (the checker's worker gets copies of what it needs).
//
// A reload (SIGHUP) replaces config and users between two events of the
// loop. So every value is read where it is used, never kept by reference
// across a wait; what must not change for a running connection (its frame
// limit and frame time) is kept by its link from its start.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <set>

#include "builtin_bytes.h"
#include "config.h"
#include "drain.h"
#include "gateway_counters.h"
#include "link_tracker.h"
#include "logon_limiter.h"
#include "password.h"
#include "password_checker.h"
#include "registry.h"
#include "users.h"

namespace nym::gw {

class RegisteredServer;
class ProgramCaller;
class Session;
using GatewayRegistry = BasicRegistry<RegisteredServer, ProgramCaller>;

struct GatewayContext {
    GatewayContext(asio::io_context &loop, GatewayConfig settings, std::optional<UsersTable> known_users)
        : io(loop),
          config(std::move(settings)),
          users(std::move(known_users)),
          passwords(loop, config.max_queued_logons),
          dummy_hash(users ? make_dummy_hash() : std::string()),
          failed_addresses(limiter_settings(config)),
          failed_users(limiter_settings(config)),
          failed_users_at(limiter_settings(config)),
          builtin_bytes(std::make_shared<BuiltinPool>(config.max_builtin_total_bytes)) {}

    static LogonLimiter::Settings limiter_settings(const GatewayConfig &config) {
        return {config.logon_failures_before_delay, std::chrono::milliseconds(config.logon_delay_first_ms),
                std::chrono::milliseconds(config.logon_delay_max_ms), config.max_logon_failure_entries};
    }

    asio::io_context &io;
    GatewayConfig config;
    std::optional<UsersTable> users;
    // What /metrics reports.
    GatewayCounters counters;
    // The running sessions, for /status. Before the links and the registry:
    // a session that they still hold at the end takes itself out as it goes.
    std::set<const Session *> sessions;
    // Before the registry: links that the registry still holds at the end
    // take themselves out of the tracker as they go.
    LinkTracker links;
    GatewayRegistry registry;
    PasswordChecker passwords;
    // What an unknown client/user's password is checked against (made once
    // there is a users file).
    std::string dummy_hash;
    // Failed logons by source address, by client and user, and by client
    // and user at each source address (only the count is used: a client/
    // user pair's wait holds at the addresses where it failed).
    LogonLimiter failed_addresses;
    LogonLimiter failed_users;
    LogonLimiter failed_users_at;
    // The table bytes all calls of the built-in functions hold at once
    // (max_builtin_total_bytes). Shared: a call's share may outlive the
    // context when the loop's handlers are destroyed after it.
    std::shared_ptr<BuiltinPool> builtin_bytes;
    // The TLS server context; null while tls is off.
    std::unique_ptr<asio::ssl::context> tls;
    // Set once the gateway has begun to stop: handshakes are refused, and
    // what runs is drained.
    bool stopping = false;
    DrainList drain;
};

}  // namespace nym::gw
