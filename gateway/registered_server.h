// A server connection after REGISTER: idle in the registry (answering the
// gateway's PINGs), then paired with one caller for one session, after
// which the gateway closes it and the server registers again.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "context.h"
#include "frame_link.h"

namespace nym::gw {

class Session;

class RegisteredServer : public std::enable_shared_from_this<RegisteredServer> {
public:
    RegisteredServer(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program);

    // Enters the registry (or serves a waiting caller at once), answers
    // REGISTERED and starts the idle checks.
    void start();
    // Leaves the idle state for a session: sends SESSION.
    // codecs: those both ends of the session can unpack.
    void pair(std::shared_ptr<Session> paired, std::uint8_t codecs);
    // Reads the next frame unless a read is already pending. In a session
    // the session calls this once the last frame has been passed on.
    void read_next();
    // A read_next is pending.
    bool reading() const { return reading_; }
    // After the session: forget it (it forgets us too).
    void detach() { session_.reset(); }

    FrameLink &link() { return *link_; }
    const std::string &program() const { return program_; }

private:
    void on_batch(RelayBatch batch);
    void on_idle_batch(const RelayBatch &batch);
    void schedule_idle_check();
    void check_alive();
    // Ends an idle registration: out of the registry, link closed, logged.
    void drop(const std::string &reason, bool tell_peer);

    GatewayContext &context_;
    std::shared_ptr<FrameLink> link_;
    std::string program_;
    asio::steady_timer idle_timer_;
    std::chrono::steady_clock::time_point last_heard_;
    std::shared_ptr<Session> session_;
    bool reading_ = false;
    bool paired_ = false;
};

}  // namespace nym::gw
