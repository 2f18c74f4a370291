// One caller paired with one server of its program ID, for the life of
// the caller's connection. Frames are passed on as they arrive, with only
// their headers checked, and with backpressure: a side is read again only
// once its last frame has been written to the other side, so at most one
// frame per direction is held.
#pragma once

#include <memory>
#include <string>

#include "context.h"
#include "frame_link.h"

namespace nym::gw {

class ProgramCaller;
class RegisteredServer;

class Session : public std::enable_shared_from_this<Session> {
public:
    // Pairs the two (both already counted busy in the registry) and starts
    // relaying.
    static void begin(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                      std::shared_ptr<RegisteredServer> server);

    Session(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
            std::shared_ptr<RegisteredServer> server);

    // What a relay read of the caller or the server delivered: the session's
    // own, or one that was pending when the session began.
    void caller_batch(RelayBatch batch);
    void server_batch(RelayBatch batch);

private:
    void start();
    // Session reads: runs of whole frames passed on in one write each.
    void read_caller();
    void read_server();
    // A side is read again once what it sent has been written to the other.
    void pass_on(proto::ByteView bytes, proto::Peer from);
    // Whichever way a session ends, it ends once: the server's connection is
    // closed (the server registers again) and the busy count goes down.
    void end_by_caller(const std::string &reason, bool tell_caller);
    // comes_back: whether the server's connection ended by the gateway's
    // doing, so that the server registers again.
    void end_by_server(const std::string &reason, bool comes_back);
    // A frame of the stalled side did not arrive whole, or was not taken,
    // within frame_timeout_ms: both sides get an ERROR saying so.
    void end_by_timeout(proto::Peer stalled, const std::string &what);
    // A write to the other side failed.
    void write_failed(proto::Peer to);
    void finish(bool server_comes_back);

    GatewayContext &context_;
    std::shared_ptr<ProgramCaller> caller_;
    std::shared_ptr<RegisteredServer> server_;
    std::string program_;
    std::string description_;  // "program P, caller A, server B" for logs
    bool in_call_ = false;
    bool ended_ = false;
};

}  // namespace nym::gw
