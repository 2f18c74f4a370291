// The start of every connection: the preamble both ways (the peer's within
// the preamble time) and the first frame, all within the logon time. REGISTER makes it a registered server,
// OPEN a caller of a registered program, LOGON a logon connection; anything
// else, or a peer address or program ID that is not allowed, ends it with
// a logged reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "context.h"
#include "frame_link.h"

namespace nym::gw {

class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    Handshake(GatewayContext &context, std::shared_ptr<FrameLink> link);
    void start();

private:
    // Ends the link with an ERROR saying reason unless the handshake has
    // moved on by then; replaces the deadline set before.
    void give_up_after(std::uint32_t milliseconds, std::string reason);
    void on_preamble(PreambleOutcome outcome);
    void on_first_frame(ReadBatch frame);
    // REGISTER or OPEN: a program ID, from a peer address allowed for the
    // role and granted by the access file (when there is one), makes the
    // connection a registered server or a caller.
    void on_program_frame(const ReadBatch &frame);
    void on_logon(const ReadBatch &frame);
    // Sends REFUSED or ERROR with the reason, logs it and closes.
    void refuse(proto::FrameType type, std::string_view key, const std::string &reason);

    GatewayContext &context_;
    std::shared_ptr<FrameLink> link_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace nym::gw
