#include "connection.h"

#include <map>
#include <mutex>

#include "errors.h"
#include "handles.h"

namespace nym::net {
namespace {

// The open connections of every thread. The lock guards the map and the
// handle counter only: a connection is used by one thread at a time, so
// its own state needs none.
std::mutex g_connections_mutex;

// Never destroyed: a thread may still wait on its connection while the
// process exits (a daemon thread of an interpreter), and closing the
// connection under it at exit would wake it into a process being torn down.
std::map<ConnectionHandle, std::unique_ptr<Connection>> &connections() {
    static auto *all = new std::map<ConnectionHandle, std::unique_ptr<Connection>>;
    return *all;
}

// The last handle issued; connections have a number space of their own
// (handles.h), apart from the tables'.
ConnectionHandle g_last_handle = kFirstConnectionHandle - 1;

}  // namespace

Status Connection::handshake(int timeout_ms,
                             const std::function<proto::Status(proto::Bytes &)> &write_request,
                             const std::function<bool(const proto::FrameResult &)> &take_answer,
                             std::string_view cannot, std::string_view during) {
    // The preambles and the answer each get the full timeout_ms; it is not one budget for both.
    if (Status s = stream_.exchange_preamble(timeout_ms); !s) return s;
    if (Status s = send_request(write_request, cannot); !s) return s;
    proto::FrameResult f;
    if (Status s = stream_.receive(f, timeout_ms); !s) return s;
    if (take_answer(f)) return {};
    return unexpected_answer(f, during);
}

Status Connection::send_request(const std::function<proto::Status(proto::Bytes &)> &write_request,
                                std::string_view cannot) {
    // Bytes left from an earlier message would otherwise be sent ahead of this request. If
    // write_request fails, nothing is sent and the stream stays open.
    out_.clear();
    if (proto::Status e = write_request(out_); !e) {
        return Status::fail(key::argument, std::string(cannot) + ": " + e.reason());
    }
    return stream_.send(out_.data(), out_.size());
}

Status Connection::unexpected_answer(const proto::FrameResult &f, std::string_view during) {
    stream_.close();
    Status refused;
    // A refusal that read_refusal cannot make sense of falls through to the protocol fault below.
    if ((f.header.type == proto::FrameType::refused || f.header.type == proto::FrameType::error) &&
        stream_.read_refusal(f.payload, key::communication, refused)) {
        return refused;
    }
    return Status::fail(key::protocol, std::string("unexpected ") + proto::frame_type_name(f.header.type) +
                                           " from " + stream_.peer() + " " + std::string(during));
}

Status connect_gateway(const GatewayEndpoint &endpoint, FrameStream &out, bool *unreachable) {
    if (unreachable != nullptr) *unreachable = false;
    const std::string peer = address_text(endpoint.host, endpoint.port);
    TlsContext tls;
    if (endpoint.tls.enabled) {
        if (Status s = TlsContext::create(endpoint.tls, endpoint.destination, tls); !s) {
            // out is replaced even on this failure, by a stream without a connection that still
            // knows its peer's name.
            out = FrameStream(Socket(), peer);
            return s;
        }
    }
    Socket socket;
    Status s = connect_tcp(endpoint.host, endpoint.port, endpoint.connect_timeout_ms, socket, unreachable);
    out = FrameStream(std::move(socket), peer);
    // TLS gets the connect timeout anew, so both steps together may take twice as long.
    if (s && endpoint.tls.enabled) s = out.start_tls(tls, endpoint.host, endpoint.connect_timeout_ms);
    return s;
}

ConnectionHandle add_connection(std::unique_ptr<Connection> connection) {
    const std::lock_guard lock(g_connections_mutex);
    auto &all = connections();
    // Handles count up and skip any still in use when they wrap.
    do {
        g_last_handle = g_last_handle == INT32_MAX ? kFirstConnectionHandle : g_last_handle + 1;
    } while (all.count(g_last_handle) != 0);
    connection->set_handle(g_last_handle);
    all.emplace(g_last_handle, std::move(connection));
    return g_last_handle;
}

// A handle of the other role gives null, just like an unknown one. The pointer is valid only until
// the connection is removed.
Connection *find_connection(ConnectionHandle handle, Role role) {
    const std::lock_guard lock(g_connections_mutex);
    auto &all = connections();
    const auto it = all.find(handle);
    if (it == all.end() || it->second->role() != role) return nullptr;
    return it->second.get();
}

bool remove_connection(ConnectionHandle handle) {
    std::unique_ptr<Connection> gone;
    {
        const std::lock_guard lock(g_connections_mutex);
        auto &all = connections();
        const auto it = all.find(handle);
        if (it == all.end()) return false;
        gone = std::move(it->second);
        all.erase(it);
    }
    // Closed outside the lock: ending a TLS session writes to the peer.
    return true;
}

std::size_t remove_all_connections() {
    std::map<ConnectionHandle, std::unique_ptr<Connection>> gone;
    {
        const std::lock_guard lock(g_connections_mutex);
        // The swap empties the map under the lock; the connections are destroyed on return, after
        // it is released. The handle counter runs on, so old handles are not given out again at
        // once.
        gone.swap(connections());
    }
    return gone.size();
}

}  // namespace nym::net
