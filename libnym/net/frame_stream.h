// Frames over one connected socket: the preamble exchange, whole writes
// (one system call per message where it fits), and frames read out of one
// reused buffer with large reads. Under TLS the same, through the TLS
// session: writes gathered into whole records, reads and writes waiting with
// the same deadlines and time limits.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "cancel.h"
#include "protocol.h"
#include "socket.h"
#include "status.h"
#include "tls.h"

namespace nym::net {

// No time limit on a receive.
inline constexpr int kWaitForever = -1;
// Bytes the receive buffer starts with; it grows to hold the largest frame.
inline constexpr std::size_t kReceiveBufferBytes = std::size_t{64} << 10;

// The cancellation a stream's waits watch. It belongs to the place where
// the stream lives (a connection), not to the bytes: a stream moved into
// place keeps the place's, and a moved-out one watches none.
class CancelWatch {
public:
    CancelWatch() = default;
    CancelWatch(CancelWatch &&) noexcept {}
    CancelWatch &operator=(CancelWatch &&) noexcept { return *this; }
    Cancellation *cancel = nullptr;
    int fd() const { return cancel != nullptr ? cancel->fd() : -1; }
};

class FrameStream {
public:
    FrameStream() = default;
    FrameStream(Socket socket, std::string peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}
    // Closing ends a TLS session first (close_notify), then the socket.
    ~FrameStream() { close(); }
    FrameStream(FrameStream &&) noexcept = default;
    FrameStream &operator=(FrameStream &&) noexcept = default;

    bool is_open() const { return socket_.is_open(); }
    // The socket, for waiting on several streams at once.
    int fd() const { return socket_.fd(); }
    // True when bytes already read wait in the stream's buffer (or in the
    // TLS session's): the next receive may find a frame there without the
    // socket being readable.
    bool has_buffered_bytes() const { return end_ > begin_ || (tls_ && tls_->pending()); }
    void close() {
        if (tls_) {
            tls_->shutdown();
            tls_.reset();
        }
        socket_.close();
    }
    const std::string &peer() const { return peer_; }
    // Every wait of the stream from now on also ends, with key
    // NYM_ERROR_CANCELLED, once cancel is cancelled (null: none). The
    // thread's wait check (NymSetWaitCheck) is asked in every wait as well.
    void watch_cancel(Cancellation *cancel) { cancel_.cancel = cancel; }

    // Runs the TLS handshake (TlsStream::connect) on the connected socket;
    // from then on every byte goes through TLS. A failure closes the stream.
    Status start_tls(const TlsContext &context, const std::string &host, int timeout_ms);
    // True under TLS.
    bool secured() const { return tls_ != nullptr; }
    // The TLS version, cipher and verified certificate, for traces.
    std::string tls_description() const { return tls_ ? tls_->description() : std::string(); }
    // True when the socket is connected to this machine's loopback.
    bool peer_is_loopback() const { return is_open() && connected_to_loopback(socket_.fd()); }

    // Sends our preamble (announcing the codecs we can unpack, asking for
    // the peer's frame limit, and any further features) and checks the
    // peer's within timeout_ms.
    Status exchange_preamble(int timeout_ms, std::uint16_t more_features = 0);
    // The feature bits of the peer's preamble.
    std::uint16_t peer_features() const { return peer_features_; }
    // The codec flags the peer may set on frames from now on.
    void allow_codecs(std::uint8_t codecs) { decoder_.allow_flags(codecs); }
    // The largest frame payload the peer accepts: kMaxFramePayload until
    // the gateway tells a lower one in OPENED or SESSION.
    std::uint32_t send_limit() const { return send_limit_; }
    void set_send_limit(std::uint32_t max_payload) { send_limit_ = max_payload; }
    // True when a frame of frame_bytes (header included) is within the
    // peer's limit.
    bool fits(std::size_t frame_bytes) const { return frame_bytes - proto::kHeaderSize <= send_limit_; }
    // Bytes of table lines one TABLE_DATA frame to the peer may carry.
    std::size_t table_chunk_bytes() const { return proto::table_chunk_bytes(send_limit_); }
    // Writes all bytes; closes the stream on failure.
    Status send(const void *data, std::size_t size);
    // Writes all pieces (the array is used up); closes the stream on failure.
    Status send_gather(iovec *pieces, std::size_t count);
    // A deadline for every send and receive from now on, before any shorter
    // time limit of a receive: past it they fail with key NYM_ERROR_TIMEOUT
    // and this message, and the stream is closed.
    void set_deadline(std::chrono::steady_clock::time_point at, std::string message) {
        deadline_ = at;
        deadline_message_ = std::move(message);
        has_deadline_ = true;
    }
    void clear_deadline() { has_deadline_ = false; }
    // Waits for the next whole frame. Its payload view stays valid until the
    // next receive. A bad frame or the end of the connection closes the
    // stream and says why.
    Status receive(proto::FrameResult &frame, int timeout_ms);

    // A failure with key NYM_ERROR_PROTOCOL: "protocol error from <peer>:
    // <what>".
    Status protocol_error(std::string_view what) const;
    // The same about a frame of this type: "...: <TYPE>: <reason>".
    Status protocol_error(proto::FrameType type, std::string_view reason) const;
    // Reads the payload of a REFUSED or ERROR frame from the gateway into
    // the failure it reports: its key (keyless when it carries none) and
    // message, with "gateway <peer>" as the internal text. When the payload
    // does not read, says why and leaves failure as it was.
    proto::Status read_refusal(proto::ByteView payload, std::string_view keyless, Status &failure) const;

private:
    // Makes room for at least `need` bytes after begin_ and reads what comes.
    Status fill(std::size_t need, int timeout_ms);
    // The same under TLS: reads records until need bytes are there or none
    // is waiting, and waits (until deadline when limited) only while it has
    // nothing.
    Status fill_tls(std::size_t need, bool limited, std::chrono::steady_clock::time_point deadline,
                    bool by_stream_deadline, int timeout_ms);
    // Pieces written through TLS, gathered into whole records.
    Status send_gather_tls(const iovec *pieces, std::size_t count);
    // Writes all bytes through TLS by the stream's deadline.
    Status write_tls(const std::uint8_t *data, std::size_t size);
    Status fail(std::string_view key, std::string message);
    // Why a write failed: an ERROR frame the peer sent before closing, or
    // the errno.
    Status send_failure(int error);
    // Waits until a write may go on: the socket ready for events, by the
    // stream's deadline when it has one. A wait that times out or is
    // cancelled closes the stream and says why.
    Status wait_writing(short events);
    // Closes the stream: "cancelled while <doing> <peer>".
    Status cancelled(std::string_view doing);
    // True once the watched connection is cancelled.
    bool cancel_requested() const { return cancel_.cancel != nullptr && cancel_.cancel->requested(); }

    Socket socket_;
    std::string peer_;
    proto::FrameDecoder decoder_;
    proto::Bytes buffer_;
    std::size_t begin_ = 0;  // first byte not yet taken
    std::size_t end_ = 0;    // one past the last byte read
    std::uint16_t peer_features_ = 0;
    std::uint32_t send_limit_ = proto::kMaxFramePayload;
    std::unique_ptr<TlsStream> tls_;  // null on a plain connection
    proto::Bytes tls_record_;         // a record being gathered under TLS
    bool has_deadline_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::string deadline_message_;
    CancelWatch cancel_;
};

}  // namespace nym::net
