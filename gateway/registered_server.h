// A server connection after REGISTER: idle in the registry (its link
// answering the server's PINGs, the gateway checking that it is alive), then
// paired with one caller for one session, after which the gateway closes it
// and the server registers again.
#pragma once

#include <string>

#include "program_role.h"

namespace nym::gw {

class RegisteredServer final : public ProgramRole {
public:
    RegisteredServer(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program,
                     PeerIdentity identity = {});

    // Enters the registry (or serves a waiting caller at once), answers
    // REGISTERED and starts the idle checks.
    void start();
    // Idle: out of the registry with an ERROR saying that the gateway stops.
    void drain() override;

private:
    void on_own_batch(ReadBatch batch) override;
    void schedule_idle_check();
    void check_alive();
    // Ends an idle registration: out of the registry, link closed, logged;
    // the peer gets an ERROR with error_key when there is one.
    void drop(const std::string &reason, std::string_view error_key = {}, LogLevel level = LogLevel::warn);

    bool dropped_ = false;
};

}  // namespace nym::gw
