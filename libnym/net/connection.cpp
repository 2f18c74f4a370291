#include "connection.h"

#include <map>

namespace nym::net {
namespace {

std::map<ConnectionHandle, std::unique_ptr<Connection>> &connections() {
    static std::map<ConnectionHandle, std::unique_ptr<Connection>> all;
    return all;
}

ConnectionHandle g_last_handle = 0;

}  // namespace

ConnectionHandle add_connection(std::unique_ptr<Connection> connection) {
    auto &all = connections();
    // Handles count up and skip any still in use when they wrap.
    do {
        g_last_handle = g_last_handle == INT32_MAX ? 1 : g_last_handle + 1;
    } while (all.count(g_last_handle) != 0);
    connection->set_handle(g_last_handle);
    all.emplace(g_last_handle, std::move(connection));
    return g_last_handle;
}

Connection *find_connection(ConnectionHandle handle, Role role) {
    auto &all = connections();
    const auto it = all.find(handle);
    if (it == all.end() || it->second->role() != role) return nullptr;
    return it->second.get();
}

bool remove_connection(ConnectionHandle handle) {
    return connections().erase(handle) != 0;
}

std::size_t remove_all_connections() {
    const std::size_t n = connections().size();
    connections().clear();
    return n;
}

}  // namespace nym::net
