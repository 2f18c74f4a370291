#include "frame_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "errors.h"
#include "packing.h"

namespace nym::net {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll; -1 for no deadline.
int remaining_ms(bool limited, Clock::time_point deadline) {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

constexpr std::size_t kMaxPiecesPerWrite = 64;

}  // namespace

Status FrameStream::fail(std::string_view key, std::string message) {
    close();
    return Status::fail(key, std::move(message));
}

Status FrameStream::exchange_preamble(int timeout_ms) {
    const auto ours = proto::encode_preamble(built_in_codecs() | proto::kFeatureFrameLimit);
    if (Status s = send(ours.data(), ours.size()); !s) return s;
    for (;;) {
        const proto::PreambleResult r = proto::check_preamble(buffer_.data() + begin_, end_ - begin_);
        switch (r.state) {
            case proto::PreambleState::complete:
                begin_ += proto::kPreambleSize;
                peer_features_ = r.features;
                return {};
            case proto::PreambleState::bad_magic:
                return fail(key::protocol, "peer " + peer_ + " does not speak the nym protocol (bad magic)");
            case proto::PreambleState::bad_version:
                return fail(key::protocol, "peer " + peer_ + " speaks protocol version " +
                                               std::to_string(r.version) + ", this library version " +
                                               std::to_string(proto::kVersion));
            case proto::PreambleState::need_more:
                if (Status s = fill(proto::kPreambleSize, timeout_ms); !s) return s;
                break;
        }
    }
}

Status FrameStream::send(const void *data, std::size_t size) {
    iovec piece{const_cast<void *>(data), size};
    return send_gather(&piece, 1);
}

Status FrameStream::send_gather(iovec *pieces, std::size_t count) {
    while (count > 0) {
        if (!is_open()) return Status::fail(key::closed, "connection to " + peer_ + " is closed");
        int flags = MSG_NOSIGNAL;
        if (has_deadline_) {
            // Write only what the socket takes now, and wait for room no
            // longer than the deadline.
            pollfd p{socket_.fd(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, remaining_ms(true, deadline_));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return fail(key::timeout, deadline_message_);
            flags |= MSG_DONTWAIT;
        }
        msghdr msg{};
        msg.msg_iov = pieces;
        msg.msg_iovlen = count < kMaxPiecesPerWrite ? count : kMaxPiecesPerWrite;
        ssize_t n = ::sendmsg(socket_.fd(), &msg, flags);
        if (n < 0) {
            if (errno == EINTR || (has_deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            return send_failure(errno);
        }
        // Skip what was written, possibly ending inside a piece.
        auto written = static_cast<std::size_t>(n);
        while (count > 0 && written >= pieces->iov_len) {
            written -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + written;
            pieces->iov_len -= written;
        }
    }
    return {};
}

Status FrameStream::send_failure(int error) {
    if (error != EPIPE && error != ECONNRESET) {
        return fail(key::communication, "sending to " + peer_ + " failed: " + std::strerror(error));
    }
    // The peer hung up while we were still writing. It may have said why in
    // an ERROR frame that is already here; that says more than the reset.
    if (buffer_.size() - end_ < kReceiveBufferBytes) buffer_.resize(end_ + kReceiveBufferBytes);
    const ssize_t n = ::recv(socket_.fd(), buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    for (std::size_t at = begin_;;) {
        const proto::FrameResult f = decoder_.decode(buffer_.data() + at, end_ - at);
        if (f.state != proto::DecodeState::complete) break;
        proto::Refusal r;
        if (f.header.type == proto::FrameType::error && proto::read_refusal(f.payload, r) && !r.key.empty()) {
            return fail(r.key, std::string(r.message));
        }
        at += f.used;
    }
    return fail(key::closed, "connection closed by " + peer_);
}

Status FrameStream::fill(std::size_t need, int timeout_ms) {
    if (!is_open()) return Status::fail(key::closed, "connection to " + peer_ + " is closed");
    if (begin_ == end_) begin_ = end_ = 0;
    if (buffer_.size() - begin_ < need) {
        // Move the pending bytes to the front, growing only when one frame
        // does not fit: the buffer is reused from frame to frame.
        const std::size_t pending = end_ - begin_;
        if (buffer_.size() < need) {
            // Room for two frames of this size, so that a read that ends inside
            // the second one seldom forces a move.
            proto::Bytes bigger(std::max(2 * need, std::max(buffer_.size() * 2, kReceiveBufferBytes)));
            if (pending > 0) std::memcpy(bigger.data(), buffer_.data() + begin_, pending);
            buffer_.swap(bigger);
        } else {
            if (pending > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
        }
        begin_ = 0;
        end_ = pending;
    }
    bool limited = timeout_ms >= 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    // The stream's own deadline, when it comes first, ends the wait instead.
    const bool by_stream_deadline = has_deadline_ && (!limited || deadline_ < deadline);
    if (by_stream_deadline) {
        limited = true;
        deadline = deadline_;
    }
    for (;;) {
        pollfd p{socket_.fd(), POLLIN, 0};
        const int ready = limited ? ::poll(&p, 1, remaining_ms(limited, deadline)) : 1;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (by_stream_deadline) return fail(key::timeout, deadline_message_);
            return fail(key::communication,
                        "no answer from " + peer_ + " within " + std::to_string(timeout_ms) + " ms");
        }
        const ssize_t n = ::read(socket_.fd(), buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return {};
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            return fail(key::closed, end_ == begin_
                                         ? "connection closed by " + peer_
                                         : "connection closed by " + peer_ + " in the middle of a frame");
        }
        if (errno == ECONNRESET) return fail(key::closed, "connection closed by " + peer_ + " (reset)");
        return fail(key::communication, "receiving from " + peer_ + " failed: " + std::strerror(errno));
    }
}

Status FrameStream::receive(proto::FrameResult &frame, int timeout_ms) {
    for (;;) {
        frame = decoder_.decode(buffer_.data() + begin_, end_ - begin_);
        if (frame.state == proto::DecodeState::complete) {
            begin_ += frame.used;
            return {};
        }
        if (frame.state == proto::DecodeState::bad) {
            close();
            return protocol_error(frame.reason);
        }
        std::size_t need = end_ - begin_ + 1;
        if (end_ - begin_ >= proto::kHeaderSize) need = proto::kHeaderSize + frame.header.payload_size;
        if (Status s = fill(need, timeout_ms); !s) return s;
    }
}

Status FrameStream::protocol_error(std::string_view what) const {
    return Status::fail(key::protocol, "protocol error from " + peer_ + ": " + std::string(what));
}

Status FrameStream::protocol_error(proto::FrameType type, std::string_view reason) const {
    return protocol_error(std::string(proto::frame_type_name(type)) + ": " + std::string(reason));
}

proto::Status FrameStream::read_refusal(proto::ByteView payload, std::string_view keyless,
                                        Status &failure) const {
    proto::Refusal r;
    const proto::Status read = proto::read_refusal(payload, r);
    if (read)
        failure = Status::fail(r.key.empty() ? keyless : r.key, std::string(r.message), "gateway " + peer_);
    return read;
}

}  // namespace nym::net
