#include "frame_link.h"

#include <openssl/err.h>
#include <sodium.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "endpoint.h"
#include "link_tracker.h"
#include "refusal.h"
#include "tls_setup.h"

namespace nym::gw {

FrameLink::FrameLink(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &remote,
                     std::uint32_t max_frame_payload, LinkTracker &tracker)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      tracker_(tracker),
      decoder_(max_frame_payload),
      read_limit_(std::min(max_frame_payload, kMaxHandshakePayload)),
      read_timer_(socket_.get_executor()),
      write_timer_(socket_.get_executor()) {
    std::error_code error;
    // Every message goes out in one write; waiting for more would only add
    // a delay to each small call.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    if (auto address = parse_ip_address(remote.address().to_string())) peer_address_ = *address;
    connected_address_ = peer_address_;
    peer_ = to_string(Endpoint{peer_address_, remote.port()});
}

FrameLink::~FrameLink() {
    tracker_.remove(this);
}

void FrameLink::end_handshake() {
    in_handshake_ = false;
    if (tls_) SSL_clear_options(tls_.get(), SSL_OP_CLEANSE_PLAINTEXT);
    read_limit_ = decoder_.max_payload();
    tracker_.end_handshake(this);
}

void FrameLink::read_some(asio::mutable_buffer buffer, ReadSomeHandler handler) {
    if (!tls_) return socket_.async_read_some(buffer, std::move(handler));
    // OpenSSL may hold the bytes already (they came with the handshake's
    // last record), so it is asked before any wait.
    asio::post(socket_.get_executor(), [self = shared_from_this(), buffer, handler = std::move(handler)] {
        self->read_some_tls(buffer, handler);
    });
}

void FrameLink::read_some_tls(asio::mutable_buffer buffer, ReadSomeHandler handler) {
    if (!open_) return handler(asio::error::operation_aborted, 0);
    std::size_t got = 0;
    std::error_code error;
    ERR_clear_error();
    const TlsIo io = tls_outcome(SSL_read_ex(tls_.get(), buffer.data(), buffer.size(), &got), error);
    if (io == TlsIo::done) return handler({}, got);
    if (io == TlsIo::failed) return handler(error, 0);
    socket_.async_wait(io == TlsIo::want_read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                       [self = shared_from_this(), buffer, handler](const std::error_code &waited) {
                           if (waited) return handler(waited, 0);
                           self->read_some_tls(buffer, handler);
                       });
}

FrameLink::TlsIo FrameLink::tls_outcome(int result, std::error_code &error) {
    const tls::Io outcome = tls::outcome(tls_.get(), result);
    if (outcome == tls::Io::done) return TlsIo::done;
    if (outcome == tls::Io::want_read) return TlsIo::want_read;
    if (outcome == tls::Io::want_write) return TlsIo::want_write;
    if (outcome == tls::Io::closed) {
        // The peer's close_notify.
        error = asio::error::eof;
        return TlsIo::failed;
    }
    tls_broken_ = true;
    if (tls_socket_.error != 0) {
        error = std::error_code(tls_socket_.error, asio::error::get_system_category());
    } else if (tls_socket_.eof) {
        // The connection ended without a close_notify.
        error = asio::ssl::error::stream_truncated;
    } else if (const unsigned long code = ERR_get_error(); code != 0) {
        error = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
    } else {
        error = asio::ssl::error::unspecified_system_error;
    }
    ERR_clear_error();
    return TlsIo::failed;
}

void FrameLink::detect_transport(std::function<void(FirstByte)> done) {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), done = std::move(done)](
                                                         const std::error_code &error) mutable {
        // A last frame sent meanwhile has made the link plain, or it closed.
        if (!self->open_ || self->transport_ != Transport::undecided) return;
        if (error) {
            if (self->close_reason_.empty()) self->close_reason_ = self->error_reason(error);
            return done(FirstByte::closed);
        }
        // A look at up to a few bytes: whether more than a preamble is
        // there already tells the first read whether to try the socket.
        const auto got = ::recv(self->socket_.native_handle(), self->first_bytes_.data(),
                                self->first_bytes_.size(), MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return self->detect_transport(std::move(done));
        if (got <= 0) {
            if (self->close_reason_.empty())
                self->close_reason_ = got == 0 ? "closed by the peer" : std::strerror(errno);
            return done(FirstByte::closed);
        }
        self->peeked_ = static_cast<std::size_t>(got);
        if (looks_like_proxy_header(std::span<const std::uint8_t>(self->first_bytes_.data(), self->peeked_)))
            return done(FirstByte::proxy_header);
        done(self->first_bytes_[0] == kTlsHandshakeRecord ? FirstByte::tls : FirstByte::plain);
    });
}

void FrameLink::read_proxy_header(std::function<void(ProxyOutcome, const ProxyHeader &)> done) {
    transport_ = Transport::proxy_header;
    proxy_bytes_ = std::make_unique<std::array<std::uint8_t, kMaxProxyHeaderBytes>>();
    proxy_size_ = 0;
    take_proxy_bytes(std::move(done));
}

// The header's length is known only from its bytes: they are looked at
// (MSG_PEEK) and then taken as far as they belong to it, so that the first
// byte of TLS or of the preamble stays in the socket. Bytes that cannot
// yet make a whole header all belong to it, so that a header sent a byte
// at a time is taken as it comes, not looked at again and again.
void FrameLink::take_proxy_bytes(std::function<void(ProxyOutcome, const ProxyHeader &)> done) {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), done = std::move(done)](
                                                         const std::error_code &error) mutable {
        if (!self->open_ || self->transport_ != Transport::proxy_header) return;
        if (error) {
            if (self->close_reason_.empty()) self->close_reason_ = self->error_reason(error);
            return done(ProxyOutcome::closed, {});
        }
        auto &bytes = *self->proxy_bytes_;
        const int fd = self->socket_.native_handle();
        const auto got = ::recv(fd, bytes.data() + self->proxy_size_, bytes.size() - self->proxy_size_,
                                MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return self->take_proxy_bytes(std::move(done));
        if (got <= 0) {
            if (self->close_reason_.empty())
                self->close_reason_ = got == 0 ? "closed by the peer" : std::strerror(errno);
            return done(ProxyOutcome::closed, {});
        }
        const std::size_t seen = self->proxy_size_ + static_cast<std::size_t>(got);
        const ProxyHeader header = parse_proxy_header(std::span<const std::uint8_t>(bytes.data(), seen));
        if (header.state == ProxyHeader::State::bad) {
            if (header.version == 0 && self->proxy_size_ == 0) {
                // Something else altogether, still unread: what it is
                // decides how the refusal is said.
                self->peeked_ = std::min(self->first_bytes_.size(), seen);
                std::memcpy(self->first_bytes_.data(), bytes.data(), self->peeked_);
                self->transport_ = Transport::undecided;
                self->proxy_bytes_.reset();
                return done(ProxyOutcome::absent, header);
            }
            self->proxy_bytes_.reset();
            return done(ProxyOutcome::bad, header);
        }
        const std::size_t wanted =
            (header.state == ProxyHeader::State::complete ? header.size : seen) - self->proxy_size_;
        const auto taken = ::recv(fd, bytes.data() + self->proxy_size_, wanted, MSG_DONTWAIT);
        if (taken <= 0) {
            if (self->close_reason_.empty())
                self->close_reason_ = taken == 0 ? "closed by the peer" : std::strerror(errno);
            return done(ProxyOutcome::closed, {});
        }
        self->proxy_size_ += static_cast<std::size_t>(taken);
        if (header.state != ProxyHeader::State::complete || self->proxy_size_ < header.size)
            return self->take_proxy_bytes(std::move(done));
        self->transport_ = Transport::undecided;
        self->proxy_bytes_.reset();
        done(ProxyOutcome::ok, header);
    });
}

void FrameLink::take_proxied_peer(const IpAddress &address, std::uint16_t port) {
    via_ = peer_;
    peer_address_ = address;
    peer_ = to_string(Endpoint{address, port});
    tracker_.readdress(this);
}

bool FrameLink::begins_as_preamble() const {
    const std::size_t common = std::min(peeked_, proto::kMagic.size());
    return common > 0 &&
           std::equal(first_bytes_.begin(), first_bytes_.begin() + common, proto::kMagic.begin());
}

void FrameLink::start_tls(asio::ssl::context &context, std::function<void(std::string failure)> done) {
    transport_ = Transport::tls_handshake;
    tls_socket_.fd = socket_.native_handle();
    tls_.reset(SSL_new(context.native_handle()));
    if (!tls_ || !tls::attach_socket(tls_.get(), tls_socket_)) {
        tls_.reset();
        tls_broken_ = true;
        return asio::post(socket_.get_executor(), [done = std::move(done)] { done("out of memory"); });
    }
    // A frame may be written a record at a time, and the rest of it
    // offered again from where the queue keeps it.
    SSL_set_mode(tls_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Until the handshake ends a frame may hold a password (LOGON,
    // CREDENTIALS): OpenSSL wipes each record's plaintext once it is read,
    // rather than leaving it in its buffer (end_handshake stops it).
    SSL_set_options(tls_.get(), SSL_OP_CLEANSE_PLAINTEXT);
    SSL_set_accept_state(tls_.get());
    // The first step runs from the event loop, as every later one does.
    asio::post(socket_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
        self->continue_tls_handshake(std::move(done));
    });
}

void FrameLink::continue_tls_handshake(std::function<void(std::string failure)> done) {
    if (!open_) return done(close_reason_);
    std::error_code error;
    ERR_clear_error();
    const TlsIo io = tls_outcome(SSL_do_handshake(tls_.get()), error);
    switch (io) {
        case TlsIo::done:
            transport_ = Transport::tls;
            cert_names_ = verified_certificate_names(tls_.get());
            return done({});
        case TlsIo::want_read:
        case TlsIo::want_write: {
            const auto wait =
                io == TlsIo::want_write ? asio::socket_base::wait_write : asio::socket_base::wait_read;
            socket_.async_wait(wait, [self = shared_from_this(),
                                      done = std::move(done)](const std::error_code &waited) mutable {
                if (!self->open_) return done(self->close_reason_);
                if (waited) {
                    self->tls_failure_ = classify_tls_failure(waited, self->tls_.get());
                    return done(tls_failure_reason(waited, self->tls_.get()));
                }
                self->continue_tls_handshake(std::move(done));
            });
            return;
        }
        case TlsIo::failed:
            tls_failure_ = classify_tls_failure(error, tls_.get());
            return done(tls_failure_reason(error, tls_.get()));
    }
}

void FrameLink::exchange_preambles(std::function<void(PreambleOutcome)> done) {
    // The gateway packs nothing itself; the codec bits tell a peer that it
    // learns the session's codecs in OPENED or SESSION and that packed table
    // data passes through.
    const auto ours = proto::encode_preamble(proto::kAllCodecs);
    send(ByteBuffer(ours.begin(), ours.end()));
    read_preamble(std::move(done));
}

// Reads whatever comes and checks it at once, so that a stranger sending a
// few bytes of something else fails without waiting for all eight.
void FrameLink::read_preamble(std::function<void(PreambleOutcome)> done) {
    auto buffer = asio::buffer(preamble_.data() + preamble_size_, preamble_.size() - preamble_size_);
    if (!tls_) {
        // The bytes are mostly there already (the first byte was): read at
        // once, without the asynchronous read's switch of the socket to
        // non-blocking mode; wait for the socket only when they are not.
        const ssize_t got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            socket_.async_wait(
                asio::socket_base::wait_read,
                [self = shared_from_this(), done = std::move(done)](const std::error_code &error) mutable {
                    if (error) return self->on_preamble_bytes(error, 0, std::move(done));
                    self->read_preamble(std::move(done));
                });
            return;
        }
        const std::error_code error = got > 0    ? std::error_code()
                                      : got == 0 ? std::error_code(asio::error::eof)
                                                 : std::error_code(errno, asio::error::get_system_category());
        return on_preamble_bytes(error, got > 0 ? static_cast<std::size_t>(got) : 0, std::move(done));
    }
    read_some(buffer, [self = shared_from_this(), done = std::move(done)](const std::error_code &error,
                                                                          std::size_t size) mutable {
        self->on_preamble_bytes(error, size, std::move(done));
    });
}

void FrameLink::on_preamble_bytes(const std::error_code &error, std::size_t size,
                                  std::function<void(PreambleOutcome)> done) {
    if (error) {
        if (close_reason_.empty()) close_reason_ = error_reason(error);
        return done(PreambleOutcome::closed);
    }
    preamble_size_ += size;
    const auto checked = proto::check_preamble(preamble_.data(), preamble_size_);
    switch (checked.state) {
        case proto::PreambleState::need_more:
            return read_preamble(std::move(done));
        case proto::PreambleState::bad_magic:
            return done(PreambleOutcome::bad_magic);
        case proto::PreambleState::bad_version:
            peer_version_ = checked.version;
            return done(PreambleOutcome::bad_version);
        case proto::PreambleState::complete:
            peer_version_ = checked.version;
            peer_features_ = checked.features;
            // A peer of ours sends its first frame once it has our
            // preamble: when nothing but the preamble was there, the first
            // read waits for the socket instead of trying it in vain.
            if (!tls_ && peeked_ == proto::kPreambleSize) readable_ = false;
            return done(PreambleOutcome::ok);
    }
}

void FrameLink::hand_to(ReadRules rules, ReadHandler on_read) {
    rules_ = rules;
    on_read_ = std::move(on_read);
    ++hand_offs_;
}

void FrameLink::read_next() {
    if (reading_) return;
    reading_ = true;
    // The time of a frame counts while the gateway waits for its bytes: for
    // what is left after the bytes handed out, from now. (An emptied buffer
    // starts the count when the next bytes come.)
    if (taken_ > 0 && begin_ + taken_ < end_) frame_begun_ = std::chrono::steady_clock::now();
    begin_ += taken_;
    taken_ = 0;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (handshake_buffer_ && !in_handshake_) {
            buffer_.reset();
            buffer_size_ = 0;
            handshake_buffer_ = false;
        }
    }
    take_or_read(true);
}

void FrameLink::take_or_read(bool post_batch) {
    ReadBatch batch;
    if (!open_) {
        batch = read_end(asio::error::operation_aborted);
    } else if (read_timed_out_) {
        batch = timed_out_batch();
    } else {
        switch (take_batch(batch)) {
            case Take::batch:
                break;
            case Take::read:
                return read_more(!post_batch);
            case Take::again:
                // A PONG went out: its write has its turn before the next
                // frame, so that a run of PINGs does not fill the send queue.
                return asio::post(socket_.get_executor(), [self = shared_from_this()] {
                    if (self->reading_) self->take_or_read(false);
                });
        }
    }
    if (!post_batch) return deliver(std::move(batch));
    // Posted, not called: a peer sending many small frames that are not
    // passed on must not deepen the stack.
    asio::post(socket_.get_executor(), [self = shared_from_this(), batch = std::move(batch)]() mutable {
        self->deliver(std::move(batch));
    });
}

void FrameLink::deliver(ReadBatch batch) {
    reading_ = false;
    read_waiting_ = false;
    read_hold_.reset();
    // Out of the link while it runs: the owner may hand the link on or close
    // it meanwhile.
    auto on_read = std::exchange(on_read_, nullptr);
    const std::uint64_t owner = hand_offs_;
    if (on_read) on_read(std::move(batch));
    if (owner == hand_offs_) on_read_ = std::move(on_read);
    // A closed link has nothing more for its owner: let go of it.
    if (!open_ && !reading_) on_read_ = nullptr;
}

FrameLink::Take FrameLink::take_batch(ReadBatch &batch) {
    const std::uint8_t *data = buffer_.get();
    std::size_t at = begin_;
    batch.types = 0;
    bool heard = false;
    while (end_ - at >= proto::kHeaderSize) {
        const auto checked = decoder_.decode_header(data + at, proto::kHeaderSize);
        const bool first = at == begin_;
        // Frames before a bad one are passed on first, as they arrived.
        if (checked.state != proto::DecodeState::complete) {
            if (!first) break;
            batch.what = ReadBatch::Kind::bad;
            batch.reason = checked.reason;
            return Take::batch;
        }
        const auto &header = checked.header;
        if (header.payload_size > read_limit_) {
            if (!first) break;
            batch.what = ReadBatch::Kind::bad;
            batch.reason = "frame too long for a handshake (" + std::to_string(header.payload_size) +
                           " bytes; at most " + std::to_string(read_limit_) +
                           " until the handshake is complete)";
            return Take::batch;
        }
        const std::size_t whole = proto::kHeaderSize + header.payload_size;
        if (end_ - at < whole) break;
        if (!heard) last_heard_ = fresh_read_ ? read_at_ : std::chrono::steady_clock::now();
        fresh_read_ = false;
        heard = true;
        if (rules_.keepalive &&
            (header.type == proto::FrameType::ping || header.type == proto::FrameType::pong)) {
            if (!first) break;
            begin_ = at += whole;
            frame_begun_ = std::chrono::steady_clock::now();
            if (header.type == proto::FrameType::pong) continue;
            send(empty_frame(proto::FrameType::pong));
            // The PONG did not fit into the send queue: the link has closed.
            if (!open_) {
                batch.what = ReadBatch::Kind::closed;
                batch.reason = close_reason_;
                return Take::batch;
            }
            return Take::again;
        }
        if (!rules_.relay || !proto::relayed_from(*rules_.relay, header.type)) {
            if (!first) break;
            batch.what = ReadBatch::Kind::frame;
            batch.header = header;
            batch.bytes = proto::ByteView(data + at, whole);
            taken_ = whole;
            return Take::batch;
        }
        if (first) batch.header = header;
        batch.types |= std::uint32_t{1} << static_cast<unsigned>(header.type);
        ++batch.count;
        at += whole;
    }
    if (at == begin_) return Take::read;
    batch.what = ReadBatch::Kind::frames;
    batch.bytes = proto::ByteView(data + begin_, at - begin_);
    taken_ = at - begin_;
    return Take::batch;
}

std::string late_frame_text(std::chrono::milliseconds timeout) {
    return "whole frame within " + std::to_string(timeout.count()) + " ms of its first byte";
}

ReadBatch FrameLink::timed_out_batch() const {
    ReadBatch batch;
    batch.what = ReadBatch::Kind::timed_out;
    batch.reason = "no " + late_frame_text(frame_timeout_);
    return batch;
}

void FrameLink::grow_buffer() {
    const std::size_t capacity = proto::kHeaderSize + read_limit_;
    const std::size_t size = std::min(capacity, std::max(kFirstReadBuffer, 2 * buffer_size_));
    // Not zero-filled: only the pages that reads reach are ever touched.
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[size]);
    if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    buffer_size_ = size;
    handshake_buffer_ = in_handshake_;
}

void FrameLink::read_more(bool may_deliver) {
    const std::uint64_t read = ++reads_;
    if (buffer_) {
        if (begin_ > 0) {
            // What is left is the start of one frame; it goes to the front so
            // that the whole frame fits.
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // No batch is handed out here, so no bytes of the buffer are in use
        // elsewhere and it may move.
        if (end_ == buffer_size_) grow_buffer();
    }
    if (end_ > 0 && frame_timeout_.count() > 0 && rules_.relay) {
        // Part of a frame is here: the rest has until the frame's time is up.
        read_timer_.expires_at(frame_begun_ + frame_timeout_);
        read_timer_armed_ = true;
        read_timer_.async_wait([self = shared_from_this(), read](const std::error_code &error) {
            if (error || read != self->reads_ || !self->reading_ || !self->open_) return;
            self->read_timed_out_ = true;
            ++self->reads_;
            self->deliver(self->timed_out_batch());
        });
    }
    // The link reads the socket itself, and only when it may hold bytes:
    // after a read that left room in the buffer the socket is known to be
    // empty, and the next read waits for it to become readable instead of
    // trying in vain first. A TLS link also reads whatever OpenSSL holds
    // already, which does not make the socket readable.
    if (!may_read()) return wait_for_read();
    if (!may_deliver) {
        // Asked by the owner (read_next), who must not get the batch
        // before read_next returns.
        asio::post(socket_.get_executor(), [self = shared_from_this(), read] {
            if (read == self->reads_ && self->reading_) self->receive();
        });
        return;
    }
    receive();
}

void FrameLink::wait_for_read() {
    read_waiting_ = true;
    // The link is held while its owner's read waits here, so that the
    // owner learns from it when the link closes.
    read_hold_ = shared_from_this();
    wait_readable();
}

void FrameLink::wait_readable() {
    if (wait_pending_) return;
    wait_pending_ = true;
    // Not holding the link: a link that nobody reads may go, and its socket
    // with it.
    socket_.async_wait(asio::socket_base::wait_read, [link = weak_from_this()](const std::error_code &error) {
        const auto self = link.lock();
        if (!self) return;
        self->wait_pending_ = false;
        const auto held = std::move(self->read_hold_);
        if (!error) self->readable_ = true;
        if (!self->read_waiting_ || !self->reading_) return;
        self->read_waiting_ = false;
        if (error) return self->end_read(error);
        // Idle servers and waiting callers may send nothing for a long
        // time: their buffer is allocated once their first bytes are there.
        if (!self->buffer_) self->grow_buffer();
        self->receive();
    });
}

void FrameLink::receive() {
    // A batch that needs more bytes asks again from within: the loop here
    // reads on instead of going deeper.
    if (receiving_) {
        receive_again_ = true;
        return;
    }
    receiving_ = true;
    const auto self = shared_from_this();
    do {
        receive_again_ = false;
        receive_once();
    } while (receive_again_ && reading_);
    receiving_ = false;
}

bool FrameLink::may_read() const {
    return readable_ || (tls_ && SSL_has_pending(tls_.get()) == 1);
}

std::size_t FrameLink::read_bytes(std::uint8_t *data, std::size_t size, bool &emptied,
                                  std::error_code &error) {
    if (!tls_) {
        const ssize_t got = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
        if (got > 0) {
            // A read that left room took all the socket held.
            emptied = static_cast<std::size_t>(got) < size;
            return static_cast<std::size_t>(got);
        }
        error = got == 0 ? std::error_code(asio::error::eof)
                         : std::error_code(errno, asio::error::get_system_category());
        return 0;
    }
    tls_socket_.emptied = false;
    tls_socket_.error = 0;
    std::size_t got = 0;
    ERR_clear_error();
    const TlsIo io = tls_outcome(SSL_read_ex(tls_.get(), data, size, &got), error);
    emptied = tls_socket_.emptied && SSL_has_pending(tls_.get()) != 1;
    if (io == TlsIo::done) return got;
    if (io == TlsIo::failed) return 0;
    // A record that carried no data (a key update) with the socket not
    // yet emptied: read on. Else nothing comes until the socket is ready;
    // it is only waited for to become readable, since OpenSSL wants to
    // write while it reads only for a renegotiation, which the gateway's
    // context refuses.
    error =
        io == TlsIo::want_read && !tls_socket_.emptied ? asio::error::interrupted : asio::error::would_block;
    return 0;
}

void FrameLink::receive_once() {
    // Bytes may be there or not: a link without a buffer reads a few first,
    // so that a link with nothing to read gets no buffer.
    std::uint8_t *into = buffer_ ? buffer_.get() + end_ : first_bytes_.data();
    const std::size_t room = buffer_ ? buffer_size_ - end_ : first_bytes_.size();
    bool emptied = false;
    std::error_code error;
    const std::size_t got = read_bytes(into, room, emptied, error);
    if (got == 0) return received_nothing(error);
    if (!buffer_) {
        grow_buffer();
        std::memcpy(buffer_.get(), first_bytes_.data(), got);
    }
    stop_read_timer();
    // One clock reading serves the frame's start and the time it was heard.
    read_at_ = std::chrono::steady_clock::now();
    fresh_read_ = true;
    if (end_ == 0) frame_begun_ = read_at_;
    end_ += got;
    if (emptied) drained();
    take_or_read(false);
}

void FrameLink::stop_read_timer() {
    // Most reads set no timer (their frame arrived whole at once): a
    // cancel would cost the timer queue's lock for nothing.
    if (!read_timer_armed_) return;
    read_timer_armed_ = false;
    read_timer_.cancel();
}

void FrameLink::drained() {
    readable_ = false;
    // Waited for at once, not only when the owner reads again: bytes that
    // arrive meanwhile must wake this wait, not pass unseen.
    wait_readable();
}

void FrameLink::received_nothing(const std::error_code &error) {
    if (error == asio::error::interrupted) {
        receive_again_ = true;
        return;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
        readable_ = false;
        return wait_for_read();
    }
    stop_read_timer();
    end_read(error);
}

void FrameLink::end_read(const std::error_code &error) {
    ReadBatch batch = read_end(error);
    std::string reason = batch.reason;
    deliver(std::move(batch));
    // Nothing more can be read: the link ends once its owner has heard why,
    // whatever the owner did meanwhile (a last frame it sends still goes
    // out first), so that no owner can keep a link whose peer has gone.
    if (open_ && !close_after_write_) close(std::move(reason));
}

ReadBatch FrameLink::read_end(const std::error_code &error) const {
    ReadBatch batch;
    const std::size_t pending = end_ - begin_;
    if (pending == 0) {
        batch.what = ReadBatch::Kind::closed;
        batch.reason = error_reason(error);
    } else {
        batch.what = ReadBatch::Kind::bad;
        batch.reason = pending < proto::kHeaderSize ? "connection ended inside a frame header"
                                                    : "connection ended inside a frame (truncated frame)";
    }
    if (!close_reason_.empty()) batch.reason = close_reason_;
    return batch;
}

void FrameLink::wipe_delivered() {
    if (taken_ > 0) sodium_memzero(buffer_.get() + begin_, taken_);
}

void FrameLink::send_view(proto::ByteView bytes, WriteHandler done) {
    queue_write({{}, bytes, std::move(done), true});
}

void FrameLink::send(ByteBuffer frame, WriteHandler done) {
    queue_write({std::move(frame), {}, std::move(done), false});
}

void FrameLink::queue_write(PendingWrite write) {
    auto &done = write.done;
    if (!open_ || close_after_write_) {
        if (done) asio::post(socket_.get_executor(), [done = std::move(done)] { done(false); });
        return;
    }
    if (queue_.size() >= kMaxQueuedFrames) {
        if (done) asio::post(socket_.get_executor(), [done = std::move(done)] { done(false); });
        return close("the peer does not read what it is sent (send queue full)");
    }
    queue_.push_back(std::move(write));
    if (!writing_) write_next();
}

void FrameLink::send_and_close(ByteBuffer frame, std::string reason) {
    if (!open_) return;
    // Halfway into TLS, or before the PROXY header of a balancer (whose
    // client could not tell our frames from its peer's), no frame can be
    // sent.
    if (transport_ == Transport::tls_handshake || transport_ == Transport::proxy_header)
        return close(std::move(reason));
    if (transport_ == Transport::undecided) {
        // Nothing has come yet: the peer is taken to speak plain, and a
        // library learns why it was closed.
        transport_ = Transport::plain;
        const auto ours = proto::encode_preamble(proto::kAllCodecs);
        send(ByteBuffer(ours.begin(), ours.end()));
    }
    send(std::move(frame));
    close_after_write_ = true;
    close_reason_ = std::move(reason);
    if (!writing_) return close(close_reason_);
    // A peer that does not read cannot keep the connection open this way.
    start_deadline(std::chrono::milliseconds(kLastFrameGraceMs),
                   [self = shared_from_this()] { self->close(self->close_reason_); });
}

void FrameLink::write_next() {
    if (queue_.empty() || !open_) {
        if (close_after_write_ && open_) close(close_reason_);
        return;
    }
    writing_ = true;
    const std::uint64_t write = ++writes_;
    const PendingWrite &next = queue_.front();
    const std::uint8_t *data = next.view.empty() ? next.frame.data() : next.view.data();
    const std::size_t size = next.view.empty() ? next.frame.size() : next.view.size();
    std::size_t sent = 0;
    TlsIo wanted = TlsIo::want_write;
    if (tls_) {
        // The same through TLS: each record goes out as it is made.
        tls_sent_ = 0;
        std::error_code error;
        wanted = write_tls(error);
        if (wanted == TlsIo::done) return write_done({});
        if (wanted == TlsIo::failed) {
            asio::post(socket_.get_executor(), [self = shared_from_this(), write, error] {
                if (write == self->writes_ && self->writing_) self->write_done(error);
            });
            return;
        }
    } else {
        // Tried at once: a peer that reads keeps room in its socket, and a
        // frame that fits is written without waiting for the event loop.
        const ssize_t got = ::send(socket_.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got >= 0 && static_cast<std::size_t>(got) == size) return write_done({});
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Reported as an asynchronous write would: the owner's handler
            // does not run inside its own send.
            const std::error_code error(errno, asio::error::get_system_category());
            asio::post(socket_.get_executor(), [self = shared_from_this(), write, error] {
                if (write == self->writes_ && self->writing_) self->write_done(error);
            });
            return;
        }
        if (got > 0) sent = static_cast<std::size_t>(got);
    }
    if (frame_timeout_.count() > 0) {
        // A peer that does not take what it is sent cannot hold the link
        // (and whoever waits for the write) for ever.
        write_timer_.expires_after(frame_timeout_);
        write_timer_armed_ = true;
        write_timer_.async_wait([self = shared_from_this(), write](const std::error_code &error) {
            if (error || write != self->writes_ || !self->writing_ || !self->open_) return;
            self->write_timed_out_ = true;
            self->close("the peer did not take a frame within " +
                        std::to_string(self->frame_timeout_.count()) + " ms");
        });
    }
    if (tls_) return continue_tls_write(write, wanted);
    asio::async_write(
        socket_, asio::buffer(data + sent, size - sent),
        [self = shared_from_this()](const std::error_code &error, std::size_t) { self->write_done(error); });
}

FrameLink::TlsIo FrameLink::write_tls(std::error_code &error) {
    const PendingWrite &next = queue_.front();
    const std::uint8_t *data = next.view.empty() ? next.frame.data() : next.view.data();
    const std::size_t size = next.view.empty() ? next.frame.size() : next.view.size();
    while (tls_sent_ < size) {
        std::size_t written = 0;
        tls_socket_.error = 0;
        ERR_clear_error();
        const TlsIo io =
            tls_outcome(SSL_write_ex(tls_.get(), data + tls_sent_, size - tls_sent_, &written), error);
        if (io != TlsIo::done) return io;
        tls_sent_ += written;
    }
    return TlsIo::done;
}

void FrameLink::continue_tls_write(std::uint64_t write, TlsIo wanted) {
    const auto wait =
        wanted == TlsIo::want_read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    socket_.async_wait(wait, [self = shared_from_this(), write](const std::error_code &error) {
        if (write != self->writes_ || !self->writing_) return;
        if (error || self->queue_.empty())
            return self->write_done(error ? error : asio::error::operation_aborted);
        std::error_code failure;
        const TlsIo io = self->write_tls(failure);
        if (io == TlsIo::done) return self->write_done({});
        if (io == TlsIo::failed) return self->write_done(failure);
        self->continue_tls_write(write, io);
    });
}

void FrameLink::write_done(const std::error_code &error) {
    writing_ = false;
    if (write_timer_armed_) {
        write_timer_armed_ = false;
        write_timer_.cancel();
    }
    if (queue_.empty()) return;  // closed meanwhile; handlers already told
    auto done = std::move(queue_.front().done);
    const bool done_at_once = queue_.front().done_at_once;
    queue_.pop_front();
    if (error) {
        if (done) done(false);
        return close(error_reason(error));
    }
    // The next write starts before the handler runs, so that
    // what the handler sends queues behind it.
    write_next();
    if (!done) return;
    if (done_at_once) return done(true);
    asio::post(socket_.get_executor(), [done = std::move(done)] { done(true); });
}

void FrameLink::close(std::string reason) {
    if (!open_) return;
    open_ = false;
    if (close_reason_.empty() || !close_after_write_) close_reason_ = std::move(reason);
    deadline_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    close_transport();
    // Whoever waits for a queued frame learns that it was not written.
    for (auto &pending : queue_)
        if (pending.done)
            asio::post(socket_.get_executor(), [done = std::move(pending.done)] { done(false); });
    queue_.clear();
    // A pending read still tells the owner that the link has closed.
    if (!reading_) on_read_ = nullptr;
    tracker_.remove(this);
}

void FrameLink::close_transport() {
    std::error_code ignored;
    if (transport_ != Transport::tls || writing_ || tls_broken_) {
        // Plain, halfway into TLS, inside a record being written, or a
        // session that failed: the socket just closes.
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        return;
    }
    // A TLS peer is told with a close_notify that nothing was cut off. The
    // pending read ends now (so its owner learns of the close); the peer's
    // own close_notify is not waited for, and the alert has a short time
    // to go out.
    socket_.cancel(ignored);
    SSL_set_shutdown(tls_.get(), SSL_RECEIVED_SHUTDOWN);
    write_timer_.expires_after(std::chrono::milliseconds(kTlsCloseGraceMs));
    write_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (error) return;
        std::error_code unused;
        self->socket_.close(unused);
    });
    finish_tls_close();
}

void FrameLink::finish_tls_close() {
    std::error_code error;
    tls_socket_.error = 0;
    ERR_clear_error();
    const TlsIo io = tls_outcome(SSL_shutdown(tls_.get()), error);
    if (io == TlsIo::want_read || io == TlsIo::want_write) {
        // The alert waits for room in the socket, within the grace time.
        socket_.async_wait(
            io == TlsIo::want_read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
            [self = shared_from_this()](const std::error_code &waited) {
                // Cancelled when the grace time ran out and closed the socket.
                if (!waited && self->socket_.is_open()) return self->finish_tls_close();
                std::error_code unused;
                self->socket_.close(unused);
            });
        return;
    }
    std::error_code unused;
    write_timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, unused);
    socket_.close(unused);
}

void FrameLink::start_deadline(std::chrono::milliseconds after, std::function<void()> expired) {
    const std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(after);
    deadline_.async_wait(
        [self = shared_from_this(), generation, expired = std::move(expired)](const std::error_code &error) {
            // A wait that ran out just before it was cancelled or set again
            // still comes here without an error: its generation tells.
            if (!error && self->open_ && generation == self->deadline_generation_) expired();
        });
}

void FrameLink::cancel_deadline() {
    ++deadline_generation_;
    deadline_.cancel();
}

std::string FrameLink::error_reason(const std::error_code &error) const {
    if (!close_reason_.empty()) return close_reason_;
    // A TLS peer that closes without a close_notify cannot cut a frame
    // short unnoticed (frames carry their lengths): it closed as well.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return "closed by the peer";
    return error.message();
}

}  // namespace nym::gw
