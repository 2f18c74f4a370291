#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace nym::proto;

bool read_exact(int fd, void *data, std::size_t size) {
    auto *p = static_cast<std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void *data, std::size_t size) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one frame's header and skips its payload; false at the end.
bool next_frame(int fd, FrameType &type) {
    std::uint8_t header[kHeaderSize];
    if (!read_exact(fd, header, sizeof header)) return false;
    const HeaderResult h = FrameDecoder().decode_header(header, sizeof header);
    if (h.state != DecodeState::complete) return false;
    Bytes payload(h.header.payload_size);
    type = h.header.type;
    return read_exact(fd, payload.data(), payload.size());
}

}  // namespace

RawServer::RawServer(const std::string &program_id, std::uint16_t gateway_port, std::vector<Table> reply)
    : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(gateway_port);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    const auto preamble = encode_preamble();
    Bytes out(preamble.begin(), preamble.end());
    write_register(out, program_id);
    if (!write_all(fd_, out.data(), out.size())) return;
    std::uint8_t theirs[kPreambleSize];
    FrameType type{};
    if (!read_exact(fd_, theirs, sizeof theirs) || !next_frame(fd_, type)) return;
    thread_ = std::thread([this] { answer_one_call(); });
}

void RawServer::answer_one_call() {
    FrameType type{};
    while (next_frame(fd_, type) && type != FrameType::call_end) {
    }
    ReplyHead head;
    for (const Table &t : reply_) head.tables.push_back({t.name, t.type, t.width, t.lines});
    Bytes out;
    write_reply(out, head);
    write_reply_end(out, {});
    write_all(fd_, out.data(), out.size());
    // Waits for the gateway to close the session.
    while (next_frame(fd_, type)) {
    }
}

RawServer::~RawServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}
