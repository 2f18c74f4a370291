// What every connection of one gateway shares: the settings, the users,
// the registry of program IDs, the open links and the queue of password
// checks. Used from the event loop's thread only (the checker's worker
// gets copies of what it needs).
#pragma once

#include <asio/io_context.hpp>
#include <optional>

#include "config.h"
#include "link_tracker.h"
#include "password_checker.h"
#include "registry.h"
#include "users.h"

namespace nym::gw {

class registered_server;
class program_caller;
using gateway_registry = basic_registry<registered_server, program_caller>;

struct gateway_context {
    gateway_context(asio::io_context &loop, gateway_config settings, std::optional<users_table> known_users)
        : io(loop),
          config(std::move(settings)),
          users(std::move(known_users)),
          passwords(loop, config.max_queued_logons) {}

    asio::io_context &io;
    const gateway_config config;
    const std::optional<users_table> users;
    // Before the registry: links that the registry still holds at the end
    // take themselves out of the tracker as they go.
    link_tracker links;
    gateway_registry registry;
    password_checker passwords;
};

}  // namespace nym::gw
