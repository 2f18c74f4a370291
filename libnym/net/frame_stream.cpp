#include "frame_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "errors.h"
#include "packing.h"
#include "wait.h"

namespace nym::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPiecesPerWrite = 64;

short events_for(TlsStream::Io io) {
    return io == TlsStream::Io::want_write ? POLLOUT : POLLIN;
}

}  // namespace

Status FrameStream::fail(std::string_view key, std::string message) {
    close();
    return Status::fail(key, std::move(message));
}

Status FrameStream::cancelled(std::string_view doing) {
    return fail(key::cancelled, "cancelled while " + std::string(doing) + " " + peer_);
}

Status FrameStream::wait_writing(short events) {
    switch (wait_for(socket_.fd(), events, has_deadline_, deadline_, cancel_.fd())) {
        case Waited::ready:
            return {};
        case Waited::timed_out:
            return fail(key::timeout, deadline_message_);
        case Waited::cancelled:
            break;
    }
    return cancelled("sending to");
}

Status FrameStream::start_tls(const TlsContext &context, const std::string &host, int timeout_ms) {
    Status s = TlsStream::connect(context, socket_.fd(), host, peer_, timeout_ms, tls_);
    if (!s) close();
    return s;
}

Status FrameStream::exchange_preamble(int timeout_ms, std::uint16_t more_features) {
    const auto ours = proto::encode_preamble(built_in_codecs() | proto::kFeatureFrameLimit | more_features);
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
    if (tls_) return send_gather_tls(pieces, count);
    while (count > 0) {
        if (!is_open()) return Status::fail(key::closed, "connection to " + peer_ + " is closed");
        // Written without waiting; when the socket takes nothing now, the
        // wait for room also watches the deadline and the cancel event.
        msghdr msg{};
        msg.msg_iov = pieces;
        msg.msg_iovlen = count < kMaxPiecesPerWrite ? count : kMaxPiecesPerWrite;
        ssize_t n = ::sendmsg(socket_.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Status s = wait_writing(POLLOUT); !s) return s;
                continue;
            }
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

Status FrameStream::send_gather_tls(const iovec *pieces, std::size_t count) {
    // A record of its own for each 12-byte frame head would cost more on
    // the wire than the head: small pieces are copied together into whole
    // records, and only runs of whole records go out straight from the
    // pieces.
    constexpr std::size_t kRecord = TlsStream::kRecordBytes;
    if (tls_record_.size() < kRecord) tls_record_.resize(kRecord);
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto *data = static_cast<const std::uint8_t *>(pieces[i].iov_base);
        std::size_t left = pieces[i].iov_len;
        while (left > 0) {
            if (used == 0 && left >= kRecord) {
                const std::size_t whole = left - left % kRecord;
                if (Status s = write_tls(data, whole); !s) return s;
                data += whole;
                left -= whole;
                continue;
            }
            const std::size_t n = std::min(left, kRecord - used);
            std::memcpy(tls_record_.data() + used, data, n);
            used += n;
            data += n;
            left -= n;
            if (used == kRecord) {
                if (Status s = write_tls(tls_record_.data(), used); !s) return s;
                used = 0;
            }
        }
    }
    return used > 0 ? write_tls(tls_record_.data(), used) : Status{};
}

Status FrameStream::write_tls(const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        if (!is_open()) return Status::fail(key::closed, "connection to " + peer_ + " is closed");
        std::size_t written = 0;
        const TlsStream::Io io = tls_->write(data, size, written);
        switch (io) {
            case TlsStream::Io::done:
                data += written;
                size -= written;
                break;
            case TlsStream::Io::want_read:
            case TlsStream::Io::want_write:
                // The same bytes are offered again once the socket is ready.
                if (Status s = wait_writing(events_for(io)); !s) return s;
                break;
            case TlsStream::Io::closed:
            case TlsStream::Io::reset:
                return send_failure(EPIPE);
            case TlsStream::Io::failed:
                return fail(key::communication, "sending to " + peer_ + " failed: " + tls_->failure());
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
    if (tls_) {
        std::size_t got = 0;
        const TlsStream::Io io = tls_->read(buffer_.data() + end_, buffer_.size() - end_, got);
        if (io == TlsStream::Io::done) end_ += got;
        // An alert (a refused certificate) is the peer's last word, as it
        // would be had the write gone out before the peer hung up.
        if (io == TlsStream::Io::failed)
            return fail(key::communication, "receiving from " + peer_ + " failed: " + tls_->failure());
    } else {
        const ssize_t n = ::recv(socket_.fd(), buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        if (n > 0) end_ += static_cast<std::size_t>(n);
    }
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
    if (tls_) return fill_tls(need, limited, deadline, by_stream_deadline, timeout_ms);
    // Without a time limit or a wait check, the read itself waits, as it
    // would without cancellation: one system call per receive. A cancel
    // shuts the socket down meanwhile, which ends the read.
    const bool wait_in_read = !limited && !wait_check_installed();
    // Bytes of a frame already begun are likely there: read them at once.
    // Otherwise wait first (for the socket, the time limit and the cancel
    // event), then read what came.
    bool read_first = end_ > begin_;
    for (;;) {
        if (!read_first && !wait_in_read) {
            switch (wait_for(socket_.fd(), POLLIN, limited, deadline, cancel_.fd())) {
                case Waited::ready:
                    break;
                case Waited::timed_out:
                    if (by_stream_deadline) return fail(key::timeout, deadline_message_);
                    return fail(key::communication,
                                "no answer from " + peer_ + " within " + std::to_string(timeout_ms) + " ms");
                case Waited::cancelled:
                    return cancelled("receiving from");
            }
        }
        read_first = false;
        ssize_t n = 0;
        if (wait_in_read) {
            if (cancel_.cancel != nullptr && !cancel_.cancel->begin_blocking(socket_.fd()))
                return cancelled("receiving from");
            n = ::recv(socket_.fd(), buffer_.data() + end_, buffer_.size() - end_, 0);
            const int error = errno;
            if (cancel_.cancel != nullptr) cancel_.cancel->end_blocking();
            // Whatever the read brought, a cancel has shut the socket down.
            if (cancel_requested()) return cancelled("receiving from");
            errno = error;
        } else {
            n = ::recv(socket_.fd(), buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        }
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return {};
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0) {
            return fail(key::closed, end_ == begin_
                                         ? "connection closed by " + peer_
                                         : "connection closed by " + peer_ + " in the middle of a frame");
        }
        if (errno == ECONNRESET) return fail(key::closed, "connection closed by " + peer_ + " (reset)");
        return fail(key::communication, "receiving from " + peer_ + " failed: " + std::strerror(errno));
    }
}

Status FrameStream::fill_tls(std::size_t need, bool limited, Clock::time_point deadline,
                             bool by_stream_deadline, int timeout_ms) {
    bool progress = false;
    // Waits for the socket, the time limit and the cancel event; the
    // failure when the wait does not end with the socket ready.
    auto wait_socket = [&](short events) -> Status {
        switch (wait_for(socket_.fd(), events, limited, deadline, cancel_.fd())) {
            case Waited::ready:
                return {};
            case Waited::timed_out:
                if (by_stream_deadline) return fail(key::timeout, deadline_message_);
                return fail(key::communication,
                            "no answer from " + peer_ + " within " + std::to_string(timeout_ms) + " ms");
            case Waited::cancelled:
                break;
        }
        return cancelled("receiving from");
    };
    const bool may_wait_in_read = !limited && !wait_check_installed();
    for (;;) {
        std::size_t got = 0;
        // Records already received are read before any wait. Without a
        // time limit or a wait check the read itself waits for the socket,
        // as a plain one does (a cancel shuts the socket down, which ends
        // it); otherwise the socket is waited for first unless OpenSSL holds
        // bytes, so that a read seldom finds nothing.
        const bool wait_in_read = may_wait_in_read && !progress;
        if (!wait_in_read && !progress && !tls_->pending()) {
            if (Status s = wait_socket(POLLIN); !s) return s;
        }
        TlsStream::Io io = TlsStream::Io::done;
        if (wait_in_read) {
            if (cancel_.cancel != nullptr && !cancel_.cancel->begin_blocking(socket_.fd()))
                return cancelled("receiving from");
            io = tls_->read(buffer_.data() + end_, buffer_.size() - end_, got, true);
            if (cancel_.cancel != nullptr) cancel_.cancel->end_blocking();
            // The end of the stream or the failure the shutdown brought is
            // the cancel's.
            if (cancel_requested()) return cancelled("receiving from");
        } else {
            io = tls_->read(buffer_.data() + end_, buffer_.size() - end_, got);
        }
        switch (io) {
            case TlsStream::Io::done:
                end_ += got;
                if (end_ - begin_ >= need || end_ == buffer_.size()) return {};
                // The socket had no more, and OpenSSL holds none: what came
                // is taken, and the next fill waits.
                if (tls_->socket_emptied() && !tls_->pending()) return {};
                progress = true;
                break;
            case TlsStream::Io::want_read:
            case TlsStream::Io::want_write:
                if (progress) return {};
                if (Status s = wait_socket(events_for(io)); !s) return s;
                break;
            case TlsStream::Io::closed:
                return fail(key::closed, end_ == begin_
                                             ? "connection closed by " + peer_
                                             : "connection closed by " + peer_ + " in the middle of a frame");
            case TlsStream::Io::reset:
                return fail(key::closed, "connection closed by " + peer_ + " (reset)");
            case TlsStream::Io::failed:
                return fail(key::communication, "receiving from " + peer_ + " failed: " + tls_->failure());
        }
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
