// One TCP connection speaking the wire protocol: the preamble exchange,
// reading one frame at a time (header checked first, the payload's buffer
// grown with the bytes that arrive, never with what the header announces),
// and a bounded queue of frames to send with at most one write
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

class LinkTracker;

// Frames waiting to be written on one link. A peer that does not read gets
// its link closed rather than an ever longer queue.
inline constexpr std::size_t kMaxQueuedFrames = 8;
// How long a last frame (REFUSED, ERROR) may take to be written before the
// connection is closed without it.
inline constexpr std::uint32_t kLastFrameGraceMs = 5000;

// The largest frame of a handshake: a LOGON of four texts (client, user,
// password, language), each a 4-byte length and at most kMaxNameBytes.
// Until its handshake is complete a connection may send no larger frame.
inline constexpr std::uint32_t kMaxHandshakePayload = 4 * (4 + proto::kMaxNameBytes);
// A frame's payload is first read into this much room, which doubles each
// time arriving bytes fill it, up to the frame's size.
inline constexpr std::size_t kFirstPayloadRead = 16 * 1024;
// A session side's read buffer starts this large and doubles each time a
// read fills it, up to room for the largest frame.
inline constexpr std::size_t kFirstRelayBuffer = 64 * 1024;

using ByteBuffer = proto::Bytes;

struct ReadResult {
    enum class Kind { frame, closed, bad } what = Kind::closed;
    proto::FrameHeader header{};
    ByteBuffer frame;    // header and payload as received, ready to relay
    std::string reason;  // why the link is closed or the frame is bad

    proto::ByteView payload() const { return proto::ByteView(frame).subspan(proto::kHeaderSize); }
};

// What one read of a session's relay gives: a run of whole frames that may
// be passed on as they are, one frame that may not (its payload is
// dropped), the end of the link, or a frame that did not arrive whole in
// time (set_frame_timeout).
struct RelayBatch {
    enum class Kind { frames, kept, closed, bad, timed_out } what = Kind::closed;
    proto::ByteView bytes;        // kind::frames: in the link's read buffer, valid until the next relay_read
    std::uint32_t types = 0;      // kind::frames: bit (1 << type) of each frame type in bytes
    proto::FrameHeader header{};  // kind::kept: the frame not passed on; kind::frames: the first frame
    std::string reason;           // kind::closed, kind::bad
};

enum class PreambleOutcome { ok, closed, bad_magic, bad_version };

class FrameLink : public std::enable_shared_from_this<FrameLink> {
public:
    using ReadHandler = std::function<void(ReadResult)>;
    using WriteHandler = std::function<void(bool written)>;

    FrameLink(asio::ip::tcp::socket socket, std::uint32_t max_frame_payload, LinkTracker &tracker);
    ~FrameLink();
    FrameLink(const FrameLink &) = delete;
    FrameLink &operator=(const FrameLink &) = delete;

    // "ADDRESS:PORT" of the peer, for logs.
    const std::string &peer() const { return peer_; }
    const IpAddress &peer_address() const { return peer_address_; }
    bool is_open() const { return open_; }
    // Closed, or sending its last frame before it closes.
    bool closing() const { return !open_ || close_after_write_; }
    // The handshake is over (the peer registered, opened or logged on):
    // frames up to the full limit are read from now on, and the link no
    // longer counts as in its handshake.
    void end_handshake();
    // Why the link was closed, once it is.
    const std::string &close_reason() const { return close_reason_; }
    // The version and feature bits the peer announced in its preamble.
    std::uint16_t peer_version() const { return peer_version_; }
    std::uint16_t peer_features() const { return peer_features_; }
    // The codec flags the peer may set on frames from now on (a session's
    // codecs); the gateway passes such frames on unchanged.
    void allow_codecs(std::uint8_t codecs) { decoder_.allow_flags(codecs); }

    // Sends our preamble and reads the peer's.
    void exchange_preambles(std::function<void(PreambleOutcome)> done);
    // Reads the next frame. Only one read may be pending at a time.
    void read_frame(ReadHandler done);
    // Reads for a session: as many whole frames as one large read brings,
    // those the peer may send in a session (proto::relayed_from) in one
    // batch, so that they are passed on in one write. The bytes of the last
    // batch are let go when this is called again. Must not be mixed with a
    // pending read_frame.
    void relay_read(proto::Peer from, std::function<void(RelayBatch)> done);
    // Queues bytes that stay valid and unchanged until done is called (or
    // the link has closed); otherwise like send.
    void send_view(proto::ByteView bytes, WriteHandler done);
    // Queues a complete frame; done(true) once it is written, done(false)
    // when the link closed first. A full queue closes the link.
    void send(ByteBuffer frame, WriteHandler done = {});
    // Sends a last frame (REFUSED or ERROR), then closes.
    void send_and_close(ByteBuffer frame, std::string reason);
    // Closes at once; pending operations end with errors.
    void close(std::string reason);

    // From now on a frame that relay_read has begun to receive must be
    // whole within timeout of its first byte (else kind::timed_out), and a
    // write must be taken by the peer within timeout of its start (else the
    // link closes and write_timed_out() is true). Zero: no limit.
    void set_frame_timeout(std::chrono::milliseconds timeout) { frame_timeout_ = timeout; }
    bool write_timed_out() const { return write_timed_out_; }

    // Calls expired unless cancelled or set again before the time is up,
    // even when the time ran out just before.
    void start_deadline(std::chrono::milliseconds after, std::function<void()> expired);
    void cancel_deadline();

private:
    struct PendingWrite {
        ByteBuffer frame;
        proto::ByteView view;  // written instead of frame when not empty
        WriteHandler done;
    };

    void read_preamble(std::function<void(PreambleOutcome)> done);
    void read_payload(ReadResult result, ReadHandler done);
    // Reads into result's frame buffer from filled to its end, then grows
    // it, until the whole frame is there.
    void read_payload_part(std::shared_ptr<ReadResult> result, std::size_t filled, ReadHandler done);
    // More room in the relay buffer once reads have filled it.
    void grow_relay_buffer();
    void write_next();
    void queue_write(PendingWrite write);
    // Takes the next batch out of the relay buffer; false when a read is needed.
    bool take_relay_batch(proto::Peer from, RelayBatch &batch);
    void read_relay(proto::Peer from, std::function<void(RelayBatch)> done);
    RelayBatch relay_end(const std::error_code &error) const;
    std::string error_reason(const std::error_code &error) const;

    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    // Counts the deadlines set and cancelled; a wait whose count is no
    // longer the current one was cancelled.
    std::uint64_t deadline_generation_ = 0;
    LinkTracker &tracker_;
    proto::FrameDecoder decoder_;
    // The largest payload read_frame accepts: a handshake frame's until
    // end_handshake, then the decoder's limit.
    std::uint32_t read_limit_;
    std::string peer_;
    IpAddress peer_address_;
    bool open_ = true;
    bool close_after_write_ = false;
    std::string close_reason_;
    std::array<std::uint8_t, proto::kPreambleSize> preamble_{};
    std::size_t preamble_size_ = 0;
    std::uint16_t peer_version_ = 0;
    std::uint16_t peer_features_ = 0;
    // Session reads: one buffer per link, allocated when the first bytes
    // for a relay read are there, grown as reads fill it up to room for
    // the largest frame, and reused for every frame.
    std::unique_ptr<std::uint8_t[]> relay_buffer_;
    std::size_t relay_size_ = 0;   // bytes of relay_buffer_
    std::size_t relay_begin_ = 0;  // first byte not yet handed out
    std::size_t relay_end_ = 0;    // one past the last byte read
    std::size_t relay_taken_ = 0;  // bytes of the batch handed out last
    // The pending relay read's handler; taken by the read or by the timer.
    std::function<void(RelayBatch)> relay_done_;
    std::uint64_t relay_reads_ = 0;  // numbers the relay reads, so a late timer is ignored
    // When the frame at relay_begin_ began to count: its first byte, or the
    // end of the last pause for a write to the other side.
    std::chrono::steady_clock::time_point frame_begun_;
    bool read_timed_out_ = false;
    std::chrono::milliseconds frame_timeout_{0};
    asio::steady_timer read_timer_;
    asio::steady_timer write_timer_;
    std::uint64_t writes_ = 0;  // numbers the writes, so a late timer is ignored
    bool write_timed_out_ = false;
    std::deque<PendingWrite> queue_;
    bool writing_ = false;
};

}  // namespace nym::gw
