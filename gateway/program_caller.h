// A caller connection after OPEN: paired at once with an idle server of
// its program ID, or waiting a bounded time while all are busy or one is
// coming back after its session, or refused when none is registered nor
// coming back. Once paired it belongs to its session for the life of the
// connection.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "context.h"
#include "frame_link.h"

namespace nym::gw {

class Session;

class ProgramCaller : public std::enable_shared_from_this<ProgramCaller> {
public:
    ProgramCaller(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program);

    // Pairs, waits or refuses.
    void start();
    // Paired with a server: sends OPENED.
    // codecs: those both ends of the session can unpack.
    void pair(std::shared_ptr<Session> paired, std::uint8_t codecs);
    // Reads the caller (a relay read, so that a frame that does not arrive
    // whole in time is noticed while waiting too).
    void read_next();
    // While waiting: the servers of the program have changed (a session
    // ended). Refuses at once when none is left nor coming back.
    void program_changed();
    // A read_next is pending.
    bool reading() const { return reading_; }
    void detach() { session_.reset(); }

    FrameLink &link() { return *link_; }
    const std::string &program() const { return program_; }

private:
    void wait_for_server();
    void on_batch(RelayBatch batch);
    // The wait ends at give_up_at_, or earlier when the server that was
    // coming back has not come within reregister_grace_ms.
    void arm_wait_timer();
    void on_wait_timer();
    // No server of the program is registered, and none is coming back.
    bool program_gone() const;
    void give_up_waiting();
    void give_up_gone();
    void refuse(std::string_view key, const std::string &message);

    GatewayContext &context_;
    std::shared_ptr<FrameLink> link_;
    std::string program_;
    asio::steady_timer wait_timer_;
    std::chrono::steady_clock::time_point give_up_at_;
    std::shared_ptr<Session> session_;
    bool reading_ = false;
    bool paired_ = false;
};

}  // namespace nym::gw
