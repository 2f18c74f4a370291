// One caller paired with one server of its program ID, for the life of
// the caller's connection. The session owns both links. Frames are passed on
// as they arrive, with only their headers checked, and with backpressure: a
// side is read again only once what it sent has been written to the other
// side, so at most one batch per direction is held, in the sending side's
// read buffer. The relay is the same both ways; only the words of the
// endings differ by side.
#pragma once

#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "context.h"
#include "drain.h"
#include "frame_link.h"
#include "log.h"
#include "peer_identity.h"

namespace nym::gw {

class ProgramCaller;
class ProgramRole;
class RegisteredServer;

class Session final : public std::enable_shared_from_this<Session>, public DrainTarget {
public:
    // Pairs the two (both already counted busy in the registry), takes over
    // their links and starts relaying.
    static void begin(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
                      std::shared_ptr<RegisteredServer> server);

    Session(GatewayContext &context, std::shared_ptr<ProgramCaller> caller,
            std::shared_ptr<RegisteredServer> server);

    // The two ends, by the direction frames come from.
    enum Side : std::size_t { caller_side = 0, server_side = 1 };
    // How a side ended the session: it closed its connection, its connection
    // failed while the gateway wrote to it, or it broke the protocol.
    enum class Ending { closed, failed, broke };

    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // What the monitoring port shows of a running session.
    const std::string &program() const { return program_; }
    std::string peer(Side side) const;
    bool over_tls(Side side) const;
    const PeerIdentity &identity(Side side) const;
    std::chrono::system_clock::time_point since() const { return since_; }
    // How long the session has lasted.
    std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - begun_; }
    std::uint64_t bytes_relayed(Side from) const { return relayed_[from]; }

    // The gateway stops: between calls the session ends now, in a call
    // once the reply has been passed on to the caller.
    void drain() override;
    void cut(const std::string &why) override;

private:
    static Side other(Side side) { return side == caller_side ? server_side : caller_side; }
    FrameLink &link(Side side);
    void start();
    // What a read of one side delivered.
    void on_batch(Side from, ReadBatch batch);
    // Passes a run of frames on to the other side; from is read again once
    // they are written.
    // ends_call: the bytes hold the REPLY_END of the call in flight.
    void relay(Side from, proto::ByteView bytes, bool ends_call);
    // A write to the side failed.
    void write_failed(Side to);
    // Whichever way a session ends, it ends once: the server's connection is
    // closed (the server registers again when the gateway closed it) and the
    // busy count goes down.
    void end(Side by, Ending ending, const std::string &detail);
    // A frame of the stalled side did not arrive whole, or was not taken,
    // within frame_timeout_ms: both sides get an ERROR saying so.
    void end_by_timeout(Side stalled, const std::string &what);
    // The gateway ended the session: both sides get an ERROR saying that it
    // stops; state tells the log what the session was doing.
    void end_by_gateway(LogLevel level, const std::string &state);
    // Neither side is to blame: both get the same ERROR after what they were
    // sent before, and the session ends with reason in the log.
    void end_for_both(LogLevel level, std::string_view error_key, const std::string &message,
                      const std::string &reason, bool server_comes_back);
    // With no call in flight the session may last session_idle_timeout_ms
    // (from its start or the last reply passed on); then it ends, so that a
    // caller that calls nothing cannot keep the server from others.
    void start_idle_time();
    void reply_passed_on();
    void wait_idle_until(std::chrono::steady_clock::time_point when);
    void on_idle_time_over();
    void finish(bool server_comes_back);
    // "program P, caller A, server B, lasted T s, N bytes to the server, M
    // bytes to the caller" for the line of its end.
    std::string ended_text() const;
    // The server's REPLY_END has come: the call ends as it says.
    void call_answered(proto::ByteView frames);

    GatewayContext &context_;
    std::array<std::shared_ptr<ProgramRole>, 2> sides_;
    std::string program_;
    std::string description_;  // "program P, caller A, server B" for logs
    bool in_call_ = false;
    bool ended_ = false;
    bool draining_ = false;
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    // When the CALL in flight came.
    std::chrono::steady_clock::time_point call_begun_;
    std::array<std::uint64_t, 2> relayed_{};
    asio::steady_timer idle_timer_;
    // When the count of the idle time began (the pairing or the last
    // reply), and whether a wait for its end is pending.
    std::chrono::steady_clock::time_point idle_from_;
    bool idle_waiting_ = false;
};

}  // namespace nym::gw
