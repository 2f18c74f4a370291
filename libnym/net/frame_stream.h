// Frames over one connected socket: the preamble exchange, whole writes
// (one system call per message where it fits), and frames read out of one
// reused buffer with large reads.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "protocol.h"
#include "socket.h"
#include "status.h"

namespace nym::net {

// No time limit on a receive.
inline constexpr int kWaitForever = -1;
// Bytes the receive buffer starts with; it grows to hold the largest frame.
inline constexpr std::size_t kReceiveBufferBytes = std::size_t{64} << 10;

class FrameStream {
public:
    FrameStream() = default;
    FrameStream(Socket socket, std::string peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}

    bool is_open() const { return socket_.is_open(); }
    void close() { socket_.close(); }
    const std::string &peer() const { return peer_; }

    // Sends our preamble (announcing the codecs we can unpack) and checks
    // the peer's within timeout_ms.
    Status exchange_preamble(int timeout_ms);
    // The feature bits of the peer's preamble.
    std::uint16_t peer_features() const { return peer_features_; }
    // The codec flags the peer may set on frames from now on.
    void allow_codecs(std::uint8_t codecs) { decoder_.allow_flags(codecs); }
    // Writes all bytes; closes the stream on failure.
    Status send(const void *data, std::size_t size);
    // Writes all pieces (the array is used up); closes the stream on failure.
    Status send_gather(iovec *pieces, std::size_t count);
    // Waits for the next whole frame. Its payload view stays valid until the
    // next receive. A bad frame or the end of the connection closes the
    // stream and says why.
    Status receive(proto::FrameResult &frame, int timeout_ms);

private:
    // Makes room for at least `need` bytes after begin_ and reads what comes.
    Status fill(std::size_t need, int timeout_ms);
    Status fail(std::string_view key, std::string message);
    // Why a write failed: an ERROR frame the peer sent before closing, or
    // the errno.
    Status send_failure(int error);

    Socket socket_;
    std::string peer_;
    proto::FrameDecoder decoder_;
    proto::Bytes buffer_;
    std::size_t begin_ = 0;  // first byte not yet taken
    std::size_t end_ = 0;    // one past the last byte read
    std::uint16_t peer_features_ = 0;
};

}  // namespace nym::net
