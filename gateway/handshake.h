// The start of every connection: the preamble both ways and the first
// frame, all within the logon time. REGISTER makes it a registered server,
// OPEN a caller of a registered program, LOGON a logon connection; anything
// else, or a peer address or program ID that is not allowed, ends it with
// a logged reason.
#pragma once

#include <memory>

#include "context.h"
#include "frame_link.h"

namespace nym::gw {

class handshake : public std::enable_shared_from_this<handshake> {
public:
    handshake(gateway_context &context, std::shared_ptr<frame_link> link);
    void start();

private:
    void on_preamble(preamble_outcome outcome);
    void on_first_frame(read_result result);
    void on_register(const read_result &result);
    void on_open(const read_result &result);
    void on_logon(read_result &result);
    // Sends REFUSED or ERROR with the reason, logs it and closes.
    void refuse(proto::FrameType type, std::string_view key, const std::string &reason);

    gateway_context &context_;
    std::shared_ptr<frame_link> link_;
};

}  // namespace nym::gw
