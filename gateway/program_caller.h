// A caller connection after OPEN: paired at once with an idle server of
// its program ID, or waiting a bounded time while all are busy or one is
// coming back after its session, or refused when none is registered nor
// coming back. Once paired it belongs to its session for the life of the
// connection.
#pragma once

#include <chrono>
#include <string>

#include "program_role.h"

namespace nym::gw {

class ProgramCaller final : public ProgramRole {
public:
    ProgramCaller(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program,
                  PeerIdentity identity = {});

    // Pairs, waits or refuses.
    void start();
    // While waiting: the servers of the program have changed (a session
    // ended). Refuses at once when none is left nor coming back.
    void program_changed();
    // Waiting: refused, the gateway stops.
    void drain() override;

private:
    void wait_for_server();
    // While waiting the caller may only wait or go.
    void on_own_batch(ReadBatch batch) override;
    // The wait ends at give_up_at_, or earlier when the server that was
    // coming back has not come within reregister_grace_ms.
    void arm_wait_timer();
    void on_wait_timer();
    // No server of the program is registered, and none is coming back.
    bool program_gone() const;
    void give_up_waiting();
    void give_up_gone();
    void refuse(std::string_view key, const std::string &message);

    std::chrono::steady_clock::time_point give_up_at_;
    std::uint32_t busy_wait_ms_ = 0;  // the wait's length, fixed at its start
};

}  // namespace nym::gw
