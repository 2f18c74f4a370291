/*
 * Plays a registered server by hand over one loopback connection. The constructor connects, swaps
 * preambles and registers on the calling thread, then starts a thread that skips frames up to
 * CALL_END and sends the prepared reply. The destructor wakes that thread and joins it.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "raw_io.h"

namespace {

using namespace nym::proto;
using raw_io::next_frame;
using raw_io::read_exact;
using raw_io::write_all;

}  // namespace

RawServer::RawServer(const std::string &program_id, std::uint16_t gateway_port, std::vector<Table> reply)
    : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(gateway_port);
    // Like each early return below, a failed connect leaves thread_ unstarted, which the
    // joinable() check in the destructor allows for.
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
    // The shutdown ends a read the thread may be blocked in; closing waits for the join, so the
    // descriptor stays valid while the thread uses it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}
