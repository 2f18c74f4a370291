// One TCP connection speaking the wire protocol, plain or inside TLS (told
// apart by the peer's first byte): the preamble exchange,
// one read loop that classifies the frames as they arrive, and a bounded
// queue of frames to send with at most one write in flight. The link
// belongs to one owner at a time (the handshake, then a role, then a
// session), which receives what the reads bring; every pending operation
// holds the link alive.
#pragma once

#include <sys/types.h>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_rule.h"
#include "protocol.h"
#include "proxy_header.h"
#include "tls_bio.h"
#include "tls_facts.h"
#include "tls_setup.h"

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
// The link's read buffer starts this large (or as large as a handshake
// frame, during the handshake) and doubles each time a read fills it, up to
// room for the largest frame.
inline constexpr std::size_t kFirstReadBuffer = 64 * 1024;

using ByteBuffer = proto::Bytes;

// What one read of a link gives its owner: a run of whole frames that may be
// passed on as they are, one whole frame for the owner to look at, the end
// of the link, a frame that breaks the protocol, or a frame that did not
// arrive whole in time (set_frame_timeout).
struct ReadBatch {
    enum class Kind { frames, frame, closed, bad, timed_out } what = Kind::closed;
    // frames, frame: in the link's read buffer, valid until the next read_next.
    proto::ByteView bytes;
    std::uint32_t types = 0;      // frames: bit (1 << type) of each frame type in bytes
    std::uint32_t count = 0;      // frames: how many frames are in bytes
    proto::FrameHeader header{};  // frame: its header; frames: the first frame's
    std::string reason;           // closed, bad, timed_out (late_frame_text)

    proto::ByteView payload() const { return bytes.subspan(proto::kHeaderSize); }
    bool has_type(proto::FrameType type) const {
        return (types & (std::uint32_t{1} << static_cast<unsigned>(type))) != 0;
    }
};

// What did not come in time, for a read that timed out: "whole frame within
// N ms of its first byte" (the batch's reason says "no " before it).
std::string late_frame_text(std::chrono::milliseconds timeout);

// How the link's owner wants its frames.
struct ReadRules {
    // Frames this peer may send in a session (proto::relayed_from) come in
    // runs, one batch for as many as one large read brings, so that they are
    // passed on in one write; a frame begun must be whole within the frame
    // timeout. Without it every frame comes on its own.
    std::optional<proto::Peer> relay;
    // A PING is answered with a PONG and a PONG is swallowed: the owner
    // sees neither.
    bool keepalive = false;
};

enum class PreambleOutcome { ok, closed, bad_magic, bad_version };

// What a connection's first byte says: a TLS handshake record begins with
// 0x16, our preamble with the magic; a PROXY protocol header (from a peer
// not configured to send one) with its own signature.
enum class FirstByte { closed, plain, tls, proxy_header };

// How the PROXY protocol header of a balancer's connection came: whole
// (ok), damaged (bad), not at all (absent: the connection began with
// something else, which is still there to read), or the connection ended.
enum class ProxyOutcome { ok, bad, absent, closed };
inline constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
// How long the TLS close_notify of a closing link may take to be written
// before the socket is closed without it.
inline constexpr std::uint32_t kTlsCloseGraceMs = 1000;

class FrameLink : public std::enable_shared_from_this<FrameLink> {
public:
    using ReadHandler = std::function<void(ReadBatch)>;
    using WriteHandler = std::function<void(bool written)>;

    // remote: the peer's endpoint, as the accept found it.
    FrameLink(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &remote,
              std::uint32_t max_frame_payload, LinkTracker &tracker);
    ~FrameLink();
    FrameLink(const FrameLink &) = delete;
    FrameLink &operator=(const FrameLink &) = delete;

    // "ADDRESS:PORT" of the peer, for logs: the client a PROXY protocol
    // header named, else the end of the TCP connection.
    const std::string &peer() const { return peer_; }
    const IpAddress &peer_address() const { return peer_address_; }
    // The end of the TCP connection: the balancer when a PROXY protocol
    // header named the client (via() then says "ADDRESS:PORT"), else the
    // peer itself.
    const IpAddress &connected_address() const { return connected_address_; }
    const std::string &via() const { return via_; }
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

    // Waits for the peer's first byte and tells from it, without taking
    // it, whether TLS or the plain protocol begins. Until then (and during
    // a TLS handshake) no frame can be sent: a last frame sent before the
    // first byte goes out plain, after our preamble; during a TLS
    // handshake the link just closes.
    void detect_transport(std::function<void(FirstByte)> done);
    // Reads a balancer's PROXY protocol header, which comes before anything
    // else, and takes exactly its bytes from the socket; done with the
    // header when it came whole (ok) or was damaged (bad). Until then no
    // frame can be sent: a last frame just closes the link.
    void read_proxy_header(std::function<void(ProxyOutcome, const ProxyHeader &)> done);
    bool reading_proxy_header() const { return transport_ == Transport::proxy_header; }
    // The client the header named stands for the peer from now on: in
    // peer(), peer_address() and the handshake counts of LinkTracker.
    void take_proxied_peer(const IpAddress &address, std::uint16_t port);
    // The bytes the last look at the connection found begin as our
    // preamble does (for a peer that should have sent a PROXY header).
    bool begins_as_preamble() const;
    // The preamble and frames travel on the TCP connection itself.
    void use_plain() { transport_ = Transport::plain; }
    // Runs the server side of a TLS handshake; done with an empty text once
    // the preamble and frames travel inside TLS, else with the reason.
    void start_tls(asio::ssl::context &context, std::function<void(std::string failure)> done);
    bool is_tls() const { return transport_ == Transport::tls; }
    bool in_tls_handshake() const { return transport_ == Transport::tls_handshake; }
    // The CN and DNS names of the peer's verified client certificate.
    const std::vector<std::string> &cert_names() const { return cert_names_; }
    // Why the TLS handshake failed, once start_tls has said it did.
    TlsFailure tls_failure() const { return tls_failure_; }

    // Sends our preamble and reads the peer's.
    void exchange_preambles(std::function<void(PreambleOutcome)> done);
    // Gives the link to a new owner: what the pending read (if any) and
    // every later one bring goes to on_read, by rules. The link holds its
    // owner until it has closed and no read is pending.
    void hand_to(ReadRules rules, ReadHandler on_read);
    // Reads the next batch for the owner unless a read is pending. The bytes
    // of the last batch are let go; those read beyond it are classified
    // first. On a closed link the read ends at once (kind closed).
    void read_next();
    // When a whole frame last arrived from the peer.
    std::chrono::steady_clock::time_point last_heard() const { return last_heard_; }
    // Overwrites the bytes of the frame delivered last (a LOGON's password).
    void wipe_delivered();
    // Queues bytes that stay valid and unchanged until done is called (or
    // the link has closed); otherwise like send, except that done(true) may
    // run before send_view returns, when the bytes could be written at once.
    void send_view(proto::ByteView bytes, WriteHandler done);
    // Queues a complete frame; done(true) once it is written, done(false)
    // when the link closed first. A full queue closes the link.
    void send(ByteBuffer frame, WriteHandler done = {});
    // Sends a last frame (REFUSED or ERROR), then closes.
    void send_and_close(ByteBuffer frame, std::string reason);
    // Closes at once; pending operations end with errors.
    void close(std::string reason);

    // From now on a frame read by relay rules (ReadRules::relay) that has
    // begun to arrive must be whole within timeout of its first byte (else kind timed_out), and a
    // write must be taken by the peer within timeout of its start (else the
    // link closes and write_timed_out() is true). Zero: no limit.
    void set_frame_timeout(std::chrono::milliseconds timeout) { frame_timeout_ = timeout; }
    std::chrono::milliseconds frame_timeout() const { return frame_timeout_; }
    // The largest frame payload this link reads, fixed when it was made
    // (a reload does not change it).
    std::uint32_t max_payload() const { return decoder_.max_payload(); }
    bool write_timed_out() const { return write_timed_out_; }

    // Calls expired unless cancelled or set again before the time is up,
    // even when the time ran out just before.
    void start_deadline(std::chrono::milliseconds after, std::function<void()> expired);
    void cancel_deadline();

private:
    enum class Transport { undecided, proxy_header, tls_handshake, plain, tls };

    struct PendingWrite {
        ByteBuffer frame;
        proto::ByteView view;  // written instead of frame when not empty
        WriteHandler done;
        bool done_at_once = false;  // done(true) may run inside the send that wrote it
    };

    // One look at the socket for the PROXY header's bytes, once it is readable.
    void take_proxy_bytes(std::function<void(ProxyOutcome, const ProxyHeader &)> done);
    void read_preamble(std::function<void(PreambleOutcome)> done);
    // What a read of the preamble brought (size bytes, or the error).
    void on_preamble_bytes(const std::error_code &error, std::size_t size,
                           std::function<void(PreambleOutcome)> done);
    // Waits for the first bytes (no buffer yet) or reads more into the
    // buffer, until a batch can be taken. Unless may_deliver, the batch is
    // not delivered before read_more returns.
    void read_more(bool may_deliver);
    // The owner's read waits until the socket is readable.
    void wait_for_read();
    // A wait for the socket to become readable, unless one is pending.
    void wait_readable();
    // The socket was read empty.
    void drained();
    // Reads what the socket (and on a TLS link, OpenSSL) holds into the
    // buffer, and reads again while a batch needs more and it may hold it.
    void receive();
    void receive_once();
    // Bytes there may be to read without waiting: the socket may hold
    // some, or OpenSSL holds some it has read.
    bool may_read() const;
    // One read of up to size bytes: how many came (0 with error set when
    // none did: would_block when none are there yet). emptied: the socket
    // holds no more for now.
    std::size_t read_bytes(std::uint8_t *data, std::size_t size, bool &emptied, std::error_code &error);
    // A read brought no bytes, for this reason.
    void received_nothing(const std::error_code &error);
    // The socket's end of stream or a failed read or wait: tells the owner,
    // then closes the link unless the owner did.
    void end_read(const std::error_code &error);
    // Cancels the frame timer of a read, if one was set.
    void stop_read_timer();
    // More room in the read buffer once reads have filled it.
    void grow_buffer();
    // Takes the next batch out of the read buffer, answering and dropping
    // PING and PONG by the owner's rules.
    enum class Take { batch, read, again };  // a batch is there; a read is needed; take again later
    Take take_batch(ReadBatch &batch);
    // The next batch for the pending read: delivered (posted when
    // post_batch), or read for.
    void take_or_read(bool post_batch);
    // Hands a batch to the owner; the read is over.
    void deliver(ReadBatch batch);
    ReadBatch read_end(const std::error_code &error) const;
    void write_next();
    // The write at the front of the queue has ended.
    void write_done(const std::error_code &error);
    void queue_write(PendingWrite write);
    std::string error_reason(const std::error_code &error) const;
    // A batch that says the frame being read did not arrive whole in time.
    ReadBatch timed_out_batch() const;
    // Reads some bytes for the handshake's steps: from the socket, or on a
    // TLS link through OpenSSL. The handler never runs inside the call.
    using ReadSomeHandler = std::function<void(const std::error_code &, std::size_t)>;
    void read_some(asio::mutable_buffer buffer, ReadSomeHandler handler);
    void read_some_tls(asio::mutable_buffer buffer, ReadSomeHandler handler);
    // The TLS handshake's next step, once the socket is ready for it.
    void continue_tls_handshake(std::function<void(std::string failure)> done);
    // What an OpenSSL call that returned result came to; a failure or the
    // end of the stream sets error (as Asio names it).
    enum class TlsIo { done, want_read, want_write, failed };
    TlsIo tls_outcome(int result, std::error_code &error);
    // Writes the rest of the frame at the front of the queue through TLS,
    // from tls_sent_, as far as the socket takes it.
    TlsIo write_tls(std::error_code &error);
    // Waits until the socket is ready for the TLS write, then goes on.
    void continue_tls_write(std::uint64_t write, TlsIo wanted);
    // Closes the socket, on a TLS link after a close_notify when it can go
    // out cleanly.
    void close_transport();
    void finish_tls_close();

    asio::ip::tcp::socket socket_;
    Transport transport_ = Transport::undecided;
    // A TLS link's session: OpenSSL reads and writes the socket itself
    // (tls_socket_), one system call per record, so that a TLS link reads,
    // writes and waits as a plain one does.
    tls::SocketState tls_socket_;
    std::unique_ptr<SSL, tls::SslFree> tls_;
    // The session failed or the peer broke the stream: no close_notify.
    bool tls_broken_ = false;
    // Bytes of the frame at the front of the queue that TLS has taken.
    std::size_t tls_sent_ = 0;
    std::vector<std::string> cert_names_;
    TlsFailure tls_failure_ = TlsFailure::other;
    // Where an idle link's next bytes land: a small read costs no read
    // buffer.
    std::array<std::uint8_t, 16> first_bytes_{};
    asio::steady_timer deadline_;
    // Counts the deadlines set and cancelled; a wait whose count is no
    // longer the current one was cancelled.
    std::uint64_t deadline_generation_ = 0;
    LinkTracker &tracker_;
    proto::FrameDecoder decoder_;
    // The largest payload a frame may announce: a handshake frame's until
    // end_handshake, then the decoder's limit.
    std::uint32_t read_limit_;
    std::string peer_;
    IpAddress peer_address_;
    IpAddress connected_address_;
    std::string via_;
    // The bytes of a PROXY protocol header taken so far; only while one is
    // read.
    std::unique_ptr<std::array<std::uint8_t, kMaxProxyHeaderBytes>> proxy_bytes_;
    std::size_t proxy_size_ = 0;
    bool open_ = true;
    bool close_after_write_ = false;
    std::string close_reason_;
    std::array<std::uint8_t, proto::kPreambleSize> preamble_{};
    std::size_t preamble_size_ = 0;
    // Plain links: the bytes the first look at the connection found, up to
    // first_bytes_.size().
    std::size_t peeked_ = 0;
    std::uint16_t peer_version_ = 0;
    std::uint16_t peer_features_ = 0;
    // The owner, its rules, and whether a read for it is pending.
    ReadHandler on_read_;
    ReadRules rules_;
    bool reading_ = false;
    // Links read the socket themselves. readable_: it may hold bytes
    // (no read has found it empty since it last became readable).
    bool readable_ = true;
    bool wait_pending_ = false;             // a wait for readability is pending
    bool read_waiting_ = false;             // the owner's read waits for it
    std::shared_ptr<FrameLink> read_hold_;  // the link, while read_waiting_
    bool receiving_ = false;                // receive() runs
    bool receive_again_ = false;            // and is to read once more
    std::uint64_t hand_offs_ = 0;           // counts the owners, so a delivery knows it was handed on
    // One buffer per link, allocated when the first bytes are there, grown
    // as reads fill it up to room for the largest frame, and reused for
    // every frame. The one of a handshake is only as large as its frames,
    // and goes once it is emptied after the handshake: idle links hold none.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t buffer_size_ = 0;  // bytes of buffer_
    std::size_t begin_ = 0;        // first byte not yet handed out
    std::size_t end_ = 0;          // one past the last byte read
    std::size_t taken_ = 0;        // bytes of the batch handed out last
    bool in_handshake_ = true;
    bool handshake_buffer_ = false;
    std::uint64_t reads_ = 0;  // numbers the socket reads, so a late timer is ignored
    std::chrono::steady_clock::time_point last_heard_;
    // When a plain link's last read brought bytes; fresh_read_: no whole
    // frame has been taken since, so the time serves as last_heard_.
    std::chrono::steady_clock::time_point read_at_;
    bool fresh_read_ = false;
    // When the frame at begin_ began to count: its first byte, or the
    // end of the last pause for a write to the other side.
    std::chrono::steady_clock::time_point frame_begun_;
    bool read_timed_out_ = false;
    std::chrono::milliseconds frame_timeout_{0};
    asio::steady_timer read_timer_;
    asio::steady_timer write_timer_;
    // A wait on the timer was set since it was last cancelled.
    bool read_timer_armed_ = false;
    bool write_timer_armed_ = false;
    std::uint64_t writes_ = 0;  // numbers the writes, so a late timer is ignored
    bool write_timed_out_ = false;
    std::deque<PendingWrite> queue_;
    bool writing_ = false;
};

}  // namespace nym::gw
