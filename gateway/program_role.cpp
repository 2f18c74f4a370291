#include "program_role.h"

#include "refusal.h"

namespace nym::gw {

ProgramRole::ProgramRole(GatewayContext &context, std::shared_ptr<FrameLink> link, std::string program,
                         PeerIdentity identity, proto::Peer peer, proto::FrameType paired_with)
    : context_(context),
      link_(std::move(link)),
      program_(std::move(program)),
      timer_(context.io),
      identity_(std::move(identity)),
      peer_(peer),
      paired_with_(paired_with) {}

void ProgramRole::own_link() {
    link_->set_frame_timeout(std::chrono::milliseconds(context_.config.frame_timeout_ms));
    // Relay reads already, so that the frame that is arriving when the
    // session begins has frame_timeout_ms to arrive whole, as all session
    // frames. Only an idle server's PINGs are answered before the session.
    link_->hand_to({peer_, peer_ == proto::Peer::server},
                   [self = shared_from_this()](ReadBatch batch) { self->on_own_batch(std::move(batch)); });
}

void ProgramRole::pair(std::uint8_t codecs) {
    paired_ = true;
    timer_.cancel();
    link_->allow_codecs(codecs);
    link_->send(paired_frame(paired_with_, link_->peer_features(), codecs, link_->max_payload()));
}

}  // namespace nym::gw
