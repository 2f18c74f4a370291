#include "frame_link.h"

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "link_tracker.h"

namespace nym::gw {

frame_link::frame_link(asio::ip::tcp::socket socket, std::uint32_t max_frame_payload, link_tracker &tracker)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      tracker_(tracker),
      decoder_(max_frame_payload) {
    std::error_code error;
    const auto remote = socket_.remote_endpoint(error);
    if (error) {
        peer_ = "unknown peer";
        return;
    }
    if (auto address = parse_ip_address(remote.address().to_string())) peer_address_ = *address;
    const std::string host = to_string(peer_address_);
    peer_ = (peer_address_.v6 ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
}

frame_link::~frame_link() {
    tracker_.remove(this);
}

void frame_link::exchange_preambles(std::function<void(preamble_outcome)> done) {
    const auto ours = proto::encode_preamble();
    send(byte_buffer(ours.begin(), ours.end()));
    read_preamble(std::move(done));
}

// Reads whatever comes and checks it at once, so that a stranger sending a
// few bytes of something else fails without waiting for all eight.
void frame_link::read_preamble(std::function<void(preamble_outcome)> done) {
    auto buffer = asio::buffer(preamble_.data() + preamble_size_, preamble_.size() - preamble_size_);
    socket_.async_read_some(buffer, [self = shared_from_this(), done = std::move(done)](
                                        const std::error_code &error, std::size_t size) mutable {
        if (error) {
            if (self->close_reason_.empty()) self->close_reason_ = self->error_reason(error);
            return done(preamble_outcome::closed);
        }
        self->preamble_size_ += size;
        const auto checked = proto::check_preamble(self->preamble_.data(), self->preamble_size_);
        switch (checked.state) {
            case proto::PreambleState::need_more:
                return self->read_preamble(std::move(done));
            case proto::PreambleState::bad_magic:
                return done(preamble_outcome::bad_magic);
            case proto::PreambleState::bad_version:
                self->peer_version_ = checked.version;
                return done(preamble_outcome::bad_version);
            case proto::PreambleState::complete:
                self->peer_version_ = checked.version;
                return done(preamble_outcome::ok);
        }
    });
}

void frame_link::read_frame(read_handler done) {
    auto result = std::make_shared<read_result>();
    result->frame.resize(proto::kHeaderSize);
    asio::async_read(socket_, asio::buffer(result->frame),
                     [self = shared_from_this(), result, done = std::move(done)](const std::error_code &error,
                                                                                 std::size_t size) mutable {
                         if (error) {
                             result->what = size == 0 ? read_result::kind::closed : read_result::kind::bad;
                             result->reason = size == 0 ? self->error_reason(error)
                                                        : "connection ended inside a frame header";
                             if (!self->close_reason_.empty()) result->reason = self->close_reason_;
                             return done(std::move(*result));
                         }
                         self->read_payload(std::move(*result), std::move(done));
                     });
}

void frame_link::read_payload(read_result result, read_handler done) {
    const auto checked = decoder_.decode_header(result.frame.data(), result.frame.size());
    if (checked.state != proto::DecodeState::complete) {
        result.what = read_result::kind::bad;
        result.reason = checked.reason;
        return done(std::move(result));
    }
    result.header = checked.header;
    if (checked.header.payload_size == 0) {
        result.what = read_result::kind::frame;
        return done(std::move(result));
    }
    // The header said how much follows; the decoder has checked it against
    // the limit, so this allocation is bounded.
    auto shared = std::make_shared<read_result>(std::move(result));
    shared->frame.resize(proto::kHeaderSize + checked.header.payload_size);
    auto rest = asio::buffer(shared->frame.data() + proto::kHeaderSize, checked.header.payload_size);
    asio::async_read(socket_, rest,
                     [self = shared_from_this(), shared, done = std::move(done)](const std::error_code &error,
                                                                                 std::size_t) mutable {
                         if (error) {
                             shared->what = read_result::kind::bad;
                             shared->reason = self->close_reason_.empty()
                                                  ? "connection ended inside a frame (truncated frame)"
                                                  : self->close_reason_;
                             shared->frame.clear();
                         } else {
                             shared->what = read_result::kind::frame;
                         }
                         done(std::move(*shared));
                     });
}

void frame_link::send(byte_buffer frame, write_handler done) {
    if (!open_ || close_after_write_) {
        if (done) asio::post(socket_.get_executor(), [done = std::move(done)] { done(false); });
        return;
    }
    if (queue_.size() >= kMaxQueuedFrames) {
        if (done) asio::post(socket_.get_executor(), [done = std::move(done)] { done(false); });
        return close("the peer does not read what it is sent (send queue full)");
    }
    queue_.push_back({std::move(frame), std::move(done)});
    if (!writing_) write_next();
}

void frame_link::send_and_close(byte_buffer frame, std::string reason) {
    if (!open_) return;
    send(std::move(frame));
    close_after_write_ = true;
    close_reason_ = std::move(reason);
    if (!writing_) return close(close_reason_);
    // A peer that does not read cannot keep the connection open this way.
    start_deadline(std::chrono::milliseconds(kLastFrameGraceMs),
                   [self = shared_from_this()] { self->close(self->close_reason_); });
}

void frame_link::write_next() {
    if (queue_.empty() || !open_) {
        if (close_after_write_ && open_) close(close_reason_);
        return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front().frame),
                      [self = shared_from_this()](const std::error_code &error, std::size_t) {
                          self->writing_ = false;
                          if (self->queue_.empty()) return;  // closed meanwhile; handlers already told
                          auto done = std::move(self->queue_.front().done);
                          self->queue_.pop_front();
                          if (error) {
                              if (done) done(false);
                              return self->close(self->error_reason(error));
                          }
                          // The next write starts before the handler runs, so that
                          // what the handler sends queues behind it.
                          self->write_next();
                          if (done) done(true);
                      });
}

void frame_link::close(std::string reason) {
    if (!open_) return;
    open_ = false;
    if (close_reason_.empty() || !close_after_write_) close_reason_ = std::move(reason);
    deadline_.cancel();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Whoever waits for a queued frame learns that it was not written.
    for (auto &pending : queue_)
        if (pending.done)
            asio::post(socket_.get_executor(), [done = std::move(pending.done)] { done(false); });
    queue_.clear();
    tracker_.remove(this);
}

void frame_link::start_deadline(std::chrono::milliseconds after, std::function<void()> expired) {
    deadline_.expires_after(after);
    deadline_.async_wait(
        [self = shared_from_this(), expired = std::move(expired)](const std::error_code &error) {
            if (!error && self->open_) expired();
        });
}

void frame_link::cancel_deadline() {
    deadline_.cancel();
}

std::string frame_link::error_reason(const std::error_code &error) const {
    if (!close_reason_.empty()) return close_reason_;
    if (error == asio::error::eof) return "closed by the peer";
    return error.message();
}

}  // namespace nym::gw
