/*
 * Plays a gateway on one background thread: it accepts connections one after another, keeps the
 * one that registers and pairs it with the first caller that opens the same program ID. Once
 * paired it accepts no more, copies bytes both ways if the behaviour is relay, and closes both
 * ends. The mutex guards what test threads read meanwhile, the registration and the traffic
 * counts. Codecs must be set before start, and a caller should open only after wait_registered
 * returned true, since an OPEN that comes first is refused.
 */
#include "fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "protocol.h"
#include "raw_io.h"

namespace {

using namespace nym::proto;
using raw_io::read_exact;
using raw_io::write_all;

bool send_frames(int fd, const Bytes &b) {
    return write_all(fd, b);
}

}  // namespace

// The socket listens from here on, so a connection made before start, or without it, waits in the
// kernel's backlog and gets no answer.
FakeGateway::FakeGateway() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname writes the
    // pick back into a.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        throw std::runtime_error("fake gateway cannot listen");
    }
    port_ = ntohs(a.sin_port);
}

// Shutting the listener down makes a blocked accept4 fail, which ends run's loop; the descriptor
// is closed after the join so that the thread cannot accept on a reused number. A relay under way
// ends only when one of its peers closes, and the join waits for that.
FakeGateway::~FakeGateway() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

void FakeGateway::start(Behaviour behaviour) {
    thread_ = std::thread([this, behaviour] { run(behaviour); });
}

bool FakeGateway::wait_registered(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a registration that came before the wait, and wakeups without one.
    return registered_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [this] { return server_fd_ >= 0; });
}

std::string FakeGateway::program_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return program_id_;
}

// Reads the peer's preamble and first frame; answers our preamble.
bool FakeGateway::handshake(int fd, std::string &type_name, std::string &program_id) {
    std::uint8_t preamble[kPreambleSize];
    if (!read_exact(fd, preamble, sizeof preamble)) return false;
    if (check_preamble(preamble, sizeof preamble).state != PreambleState::complete) return false;
    const auto ours = encode_preamble(codecs_);
    if (!write_all(fd, ours.data(), ours.size())) return false;
    std::uint8_t header[kHeaderSize];
    if (!read_exact(fd, header, sizeof header)) return false;
    const HeaderResult h = FrameDecoder().decode_header(header, sizeof header);
    if (h.state != DecodeState::complete) return false;
    Bytes payload(h.header.payload_size);
    // Exactly one frame is taken here; what the peer sends after it stays in the socket for relay.
    if (!read_exact(fd, payload.data(), payload.size())) return false;
    type_name = frame_type_name(h.header.type);
    std::string_view id;
    if (h.header.type == FrameType::logon) return true;
    if (!read_program_id(ByteView(payload.data(), payload.size()), id)) return false;
    program_id = id;
    return true;
}

void FakeGateway::run(Behaviour behaviour) {
    int caller = -1;
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        if (behaviour == Behaviour::garbage) {
            const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            write_all(fd, reply, sizeof reply - 1);
            ::close(fd);
            continue;
        }
        std::string type;
        std::string id;
        if (!handshake(fd, type, id)) {
            ::close(fd);
            continue;
        }
        Bytes out;
        if (type == "REGISTER") {
            write_empty(out, FrameType::registered);
            send_frames(fd, out);
            // REGISTERED has been written before the descriptor is published, so a test woken by
            // wait_registered can open a caller at once.
            std::lock_guard<std::mutex> lock(mutex_);
            server_fd_ = fd;
            program_id_ = id;
            registered_cv_.notify_all();
            continue;
        }
        // Only this thread writes server_fd_, so it reads it without the lock; program_id() takes
        // the mutex itself, which therefore must not be held here.
        if (behaviour == Behaviour::refuse_open || server_fd_ < 0 || id != program_id()) {
            write_refusal(out, FrameType::refused,
                          {"NYM_ERROR_NOT_REGISTERED", "program " + id + " is not registered"});
            send_frames(fd, out);
            ::close(fd);
            continue;
        }
        Bytes session;
        if (codecs_ != 0) {
            write_codecs(out, FrameType::opened, codecs_);
            write_codecs(session, FrameType::session, codecs_);
        } else {
            write_empty(out, FrameType::opened);
            write_empty(session, FrameType::session);
        }
        send_frames(fd, out);
        send_frames(server_fd_, session);
        caller = fd;
        break;
    }
    // With close_session the pair is made and answered as for relay, but control falls straight
    // through to the closes.
    if (caller >= 0 && behaviour == Behaviour::relay) relay(caller, server_fd_);
    if (caller >= 0) ::close(caller);
    if (server_fd_ >= 0) ::close(server_fd_);
}

FakeGateway::Traffic FakeGateway::caller_traffic() {
    std::lock_guard<std::mutex> lock(mutex_);
    return caller_count_.traffic;
}

FakeGateway::Traffic FakeGateway::server_traffic() {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_count_.traffic;
}

// Follows frames through a stream that reads may cut anywhere, so the position is kept in counter
// between calls. If a header arrives with 4 bytes of its 10-byte payload, payload_left ends at 6
// and the next call skips those 6 before it collects another header.
void FakeGateway::count_frames(FrameCounter &counter, const std::uint8_t *data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    counter.traffic.bytes += size;
    while (size > 0) {
        if (counter.payload_left > 0) {
            const std::size_t n = size < counter.payload_left ? size : counter.payload_left;
            counter.payload_left -= n;
            data += n;
            size -= n;
            continue;
        }
        counter.header[counter.header_have++] = *data++;
        --size;
        if (counter.header_have < kHeaderSize) continue;
        counter.header_have = 0;
        const HeaderResult h =
            FrameDecoder(kMaxFramePayload, kAllCodecs).decode_header(counter.header, kHeaderSize);
        counter.payload_left = h.header.payload_size;
        if (h.header.type == FrameType::table_data) ++counter.traffic.table_data_frames;
        if (h.header.type == FrameType::table_data && h.header.flags != 0) ++counter.traffic.packed_frames;
        if (h.header.type == FrameType::call) counter.traffic.call_flags = h.header.flags;
        if (counter.payload_left > counter.traffic.largest_payload)
            counter.traffic.largest_payload = counter.payload_left;
    }
}

void FakeGateway::relay(int caller, int server) {
    std::uint8_t buffer[64 * 1024];
    pollfd fds[2] = {{caller, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // A hangup or error also sets revents; the read then gives 0 or fails, which ends the
            // relay.
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) return;
            // Counting comes before forwarding, so once a peer has received a reply its bytes are
            // in the totals, and a test can compare the counts before and after one call.
            count_frames(i == 0 ? caller_count_ : server_count_, buffer, static_cast<std::size_t>(n));
            if (!write_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}
