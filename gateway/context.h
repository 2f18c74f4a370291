// What every connection of one gateway shares: the settings, the users,
// the registry of program IDs, the open links and the worker thread on
// which passwords are checked. Used from the event loop's thread only
// (the worker gets copies of what it needs).
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <optional>

#include "config.h"
#include "link_tracker.h"
#include "registry.h"
#include "users.h"

namespace nym::gw {

class registered_server;
class program_caller;
using gateway_registry = basic_registry<registered_server, program_caller>;

// Password checks run here one at a time: each takes tens of milliseconds
// and tens of MiB by design, and the event loop must not wait for it.
inline constexpr std::size_t kPasswordWorkers = 1;

struct gateway_context {
    gateway_context(asio::io_context &loop, gateway_config settings, std::optional<users_table> known_users)
        : io(loop), config(std::move(settings)), users(std::move(known_users)) {}

    asio::io_context &io;
    const gateway_config config;
    const std::optional<users_table> users;
    // Before the registry: links that the registry still holds at the end
    // take themselves out of the tracker as they go.
    link_tracker links;
    gateway_registry registry;
    asio::thread_pool workers{kPasswordWorkers};
};

}  // namespace nym::gw
