// One TCP connection speaking the wire protocol: the preamble exchange,
// reading one frame at a time (header checked before the payload is
// allocated), and a bounded queue of frames to send with at most one write
// in flight. Roles (registered server, caller, logon) drive it; every
// pending operation holds the link alive.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "address_rule.h"
#include "protocol.h"

namespace nym::gw {

class link_tracker;

// Frames waiting to be written on one link. A peer that does not read gets
// its link closed rather than an ever longer queue.
inline constexpr std::size_t kMaxQueuedFrames = 8;
// How long a last frame (REFUSED, ERROR) may take to be written before the
// connection is closed without it.
inline constexpr std::uint32_t kLastFrameGraceMs = 5000;

using byte_buffer = proto::Bytes;

struct read_result {
    enum class kind { frame, closed, bad } what = kind::closed;
    proto::FrameHeader header{};
    byte_buffer frame;   // header and payload as received, ready to relay
    std::string reason;  // why the link is closed or the frame is bad

    proto::ByteView payload() const { return proto::ByteView(frame).subspan(proto::kHeaderSize); }
};

enum class preamble_outcome { ok, closed, bad_magic, bad_version };

class frame_link : public std::enable_shared_from_this<frame_link> {
public:
    using read_handler = std::function<void(read_result)>;
    using write_handler = std::function<void(bool written)>;

    frame_link(asio::ip::tcp::socket socket, std::uint32_t max_frame_payload, link_tracker &tracker);
    ~frame_link();
    frame_link(const frame_link &) = delete;
    frame_link &operator=(const frame_link &) = delete;

    // "ADDRESS:PORT" of the peer, for logs.
    const std::string &peer() const { return peer_; }
    const ip_address &peer_address() const { return peer_address_; }
    bool is_open() const { return open_; }
    // Why the link was closed, once it is.
    const std::string &close_reason() const { return close_reason_; }
    // The version the peer announced in its preamble.
    std::uint16_t peer_version() const { return peer_version_; }

    // Sends our preamble and reads the peer's.
    void exchange_preambles(std::function<void(preamble_outcome)> done);
    // Reads the next frame. Only one read may be pending at a time.
    void read_frame(read_handler done);
    // Queues a complete frame; done(true) once it is written, done(false)
    // when the link closed first. A full queue closes the link.
    void send(byte_buffer frame, write_handler done = {});
    // Sends a last frame (REFUSED or ERROR), then closes.
    void send_and_close(byte_buffer frame, std::string reason);
    // Closes at once; pending operations end with errors.
    void close(std::string reason);

    // Calls expired unless cancelled before the time is up.
    void start_deadline(std::chrono::milliseconds after, std::function<void()> expired);
    void cancel_deadline();

private:
    struct pending_write {
        byte_buffer frame;
        write_handler done;
    };

    void read_preamble(std::function<void(preamble_outcome)> done);
    void read_payload(read_result result, read_handler done);
    void write_next();
    std::string error_reason(const std::error_code &error) const;

    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    link_tracker &tracker_;
    proto::FrameDecoder decoder_;
    std::string peer_;
    ip_address peer_address_;
    bool open_ = true;
    bool close_after_write_ = false;
    std::string close_reason_;
    std::array<std::uint8_t, proto::kPreambleSize> preamble_{};
    std::size_t preamble_size_ = 0;
    std::uint16_t peer_version_ = 0;
    std::deque<pending_write> queue_;
    bool writing_ = false;
};

}  // namespace nym::gw
