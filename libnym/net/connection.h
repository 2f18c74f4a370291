// The library's open connections, addressed by handle (never 0). A caller's
// connection and a server's connection share the frame stream and the trace
// switch; each side adds its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cancel.h"
#include "config.h"
#include "frame_stream.h"
#include "nym.h"
#include "packing.h"
#include "protocol.h"

namespace nym::net {

enum class Role { caller, server };

class Connection {
public:
    Connection(Role role, FrameStream stream, bool trace)
        : role_(role), stream_(std::move(stream)), trace_(trace) {
        stream_.watch_cancel(&cancel_);
    }
    virtual ~Connection() = default;

    Role role() const { return role_; }
    // The connection's stream; a stream moved in here watches the
    // connection's cancel event from then on.
    FrameStream &stream() { return stream_; }
    bool trace() const { return trace_; }
    ConnectionHandle handle() const { return handle_; }
    // Also makes the connection reachable by NymCancel under its handle.
    void set_handle(ConnectionHandle handle) {
        handle_ = handle;
        cancel_.publish(handle);
    }
    // True once NymCancel has cancelled the connection: its waits end, and
    // an operation that would begin a new exchange fails at once.
    bool cancel_requested() const { return cancel_.requested(); }
    // The event that cancels the connection's waits (-1 when there is none).
    int cancel_fd() const { return cancel_.fd(); }
    // What NymCancel reaches the connection by, for streams that wait on
    // its behalf.
    Cancellation *cancellation() { return &cancel_; }
    // Reused for the frames of each message.
    proto::Bytes &out() { return out_; }
    // The codecs both ends of the session can unpack (from OPENED or
    // SESSION); table data may be packed with one of them.
    std::uint8_t session_codecs() const { return session_codecs_; }
    void set_session_codecs(std::uint8_t codecs) {
        session_codecs_ = codecs;
        stream_.allow_codecs(codecs);
    }
    // Takes OPENED's or SESSION's codecs (those this library has too) and
    // the gateway's frame limit, when it told one.
    void take_pairing(const proto::Pairing &pairing, std::uint8_t built_in) {
        set_session_codecs(pairing.codecs & built_in);
        if (pairing.max_payload != 0) stream_.set_send_limit(pairing.max_payload);
    }
    // The first exchange with the gateway: preambles, then the frame that
    // write_request appends to out() (OPEN, LOGON or REGISTER), then the
    // gateway's answer within timeout_ms, which take_answer takes when it is
    // the expected one (and says so). A request that cannot be written fails
    // with key NYM_ERROR_ARGUMENT, "<cannot>: <reason>". Any other answer
    // closes the stream: a REFUSED or ERROR fails as it reports, any other
    // frame with key NYM_ERROR_PROTOCOL, "unexpected <TYPE> from <peer>
    // <during>".
    Status handshake(int timeout_ms, const std::function<proto::Status(proto::Bytes &)> &write_request,
                     const std::function<bool(const proto::FrameResult &)> &take_answer,
                     std::string_view cannot, std::string_view during);
    // The steps of a handshake, for one that takes more than one request:
    // sends the frame that write_request appends to out() ...
    Status send_request(const std::function<proto::Status(proto::Bytes &)> &write_request,
                        std::string_view cannot);
    // ... and, for an answer that is not the expected one, closes the stream
    // and says why.
    Status unexpected_answer(const proto::FrameResult &f, std::string_view during);
    Packer &packer() { return packer_; }
    Unpacker &unpacker() { return unpacker_; }

private:
    Role role_;
    Cancellation cancel_;
    FrameStream stream_;
    bool trace_;
    ConnectionHandle handle_ = 0;
    proto::Bytes out_;
    std::uint8_t session_codecs_ = 0;
    Packer packer_;
    Unpacker unpacker_;
};

// Connects to the endpoint's gateway: TCP, then, when its TLS settings say
// so, the TLS handshake (within the connect timeout). The TLS settings are
// read first, so a fault of theirs is found before anything is connected.
// unreachable, when given, is set as connect_tcp sets it; a TLS failure is
// never "unreachable".
Status connect_gateway(const GatewayEndpoint &endpoint, FrameStream &out, bool *unreachable = nullptr);

// Takes ownership and gives the new handle.
ConnectionHandle add_connection(std::unique_ptr<Connection> connection);
// The connection with this handle and role, or null.
Connection *find_connection(ConnectionHandle handle, Role role);
// Closes and forgets one connection; false when there is none.
bool remove_connection(ConnectionHandle handle);
// Closes and forgets all; gives how many there were.
std::size_t remove_all_connections();

}  // namespace nym::net
