#include "connection.h"

#include <map>

#include "errors.h"

namespace nym::net {
namespace {

std::map<ConnectionHandle, std::unique_ptr<Connection>> &connections() {
    static std::map<ConnectionHandle, std::unique_ptr<Connection>> all;
    return all;
}

ConnectionHandle g_last_handle = 0;

}  // namespace

Status Connection::handshake(int timeout_ms,
                             const std::function<proto::Status(proto::Bytes &)> &write_request,
                             const std::function<bool(const proto::FrameResult &)> &take_answer,
                             std::string_view cannot, std::string_view during) {
    if (Status s = stream_.exchange_preamble(timeout_ms); !s) return s;
    out_.clear();
    if (proto::Status e = write_request(out_); !e) {
        return Status::fail(key::argument, std::string(cannot) + ": " + e.reason());
    }
    if (Status s = stream_.send(out_.data(), out_.size()); !s) return s;
    proto::FrameResult f;
    if (Status s = stream_.receive(f, timeout_ms); !s) return s;
    if (take_answer(f)) return {};
    stream_.close();
    Status refused;
    if ((f.header.type == proto::FrameType::refused || f.header.type == proto::FrameType::error) &&
        stream_.read_refusal(f.payload, key::communication, refused)) {
        return refused;
    }
    return Status::fail(key::protocol, std::string("unexpected ") + proto::frame_type_name(f.header.type) +
                                           " from " + stream_.peer() + " " + std::string(during));
}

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
