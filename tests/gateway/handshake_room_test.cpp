// Which connection makes room at max_handshakes: a flood of connections
// that send their preamble and nothing more, from one address, while
// logons from another address wait for their password checks and others
// of that address are still on their way to their LOGON, and a few from the
// flood's own address wait for their checks as well. The real gateway;
// the peers are raw sockets on several loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "password.h"
#include "raw_client.h"

namespace nym::gw::test {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;

constexpr const char *kPassword = "right-pw";

std::size_t count_of(const std::string &text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Connects from source and sends a preamble, as fast as it can, until
// stopped; keeps the newest `kept` sockets open (more than the gateway's
// max_handshakes) so that the gateway has to make room for each new one.
class PreambleFlood {
public:
    PreambleFlood(std::uint16_t port, const char *source, std::size_t kept)
        : thread_([this, port, source, kept] { run(port, source, kept); }) {}
    ~PreambleFlood() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t made() const { return made_; }

private:
    void run(std::uint16_t port, const char *source, std::size_t kept) {
        const std::string hello = preamble();
        std::deque<int> open;
        while (!stopping_) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            sockaddr_in gateway{};
            gateway.sin_family = AF_INET;
            gateway.sin_port = htons(port);
            gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                connect(fd, reinterpret_cast<sockaddr *>(&gateway), sizeof gateway) != 0) {
                close(fd);
                continue;
            }
            (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            ++made_;
            open.push_back(fd);
            if (open.size() > kept) {
                close(open.front());
                open.pop_front();
            }
        }
        for (const int fd : open) close(fd);
    }

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> made_{0};
    std::thread thread_;
};

TEST(HandshakeRoom, APreambleFloodFromOneAddressClosesNoLogonOfAnother) {
    ASSERT_TRUE(start_password_hashing());
    const auto hash = hash_password(kPassword);
    ASSERT_TRUE(hash);
    constexpr std::size_t kMaxHandshakes = 32;
    constexpr std::size_t kLogons = 12;   // whose checks queue up
    constexpr std::size_t kLate = 4;      // that send their LOGON during the flood
    constexpr std::size_t kFlooders = 4;  // queued from the flood's own address
    GatewayProcess gateway("users_file = users\nmax_handshakes = " + std::to_string(kMaxHandshakes) + "\n",
                           {{"users", "000 ADMIN " + *hash + "\n"}});

    proto::Bytes logon;
    proto::write_logon(logon, {"000", "ADMIN", kPassword, "E"});
    // The logons come first, so that each has been in its handshake longer
    // than any connection of the flood; the late ones only send their
    // preamble for now.
    std::vector<std::unique_ptr<RawClient>> logons, late;
    for (std::size_t i = 0; i < kLogons; ++i) {
        logons.push_back(std::make_unique<RawClient>(gateway.port(), "127.0.0.3"));
        logons.back()->exchange_preambles();
        logons.back()->send(logon);
    }
    // Logons from the flood's address too, queued behind the others: the
    // address with the most connections gives room, but not those of its
    // connections whose password is checked.
    std::vector<std::unique_ptr<RawClient>> flooders;
    for (std::size_t i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<RawClient>(gateway.port(), "127.0.0.2"));
        flooders.back()->exchange_preambles();
        flooders.back()->send(logon);
    }
    for (std::size_t i = 0; i < kLate; ++i) {
        late.push_back(std::make_unique<RawClient>(gateway.port(), "127.0.0.3"));
        late.back()->exchange_preambles();
    }

    PreambleFlood flood(gateway.port(), "127.0.0.2", 4 * kMaxHandshakes);
    // Let the flood fill the handshakes many times over before anyone is
    // answered.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (flood.made() < 10 * kMaxHandshakes && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(flood.made(), 10 * kMaxHandshakes);
    for (auto &client : late) client->send(logon);

    const auto answer_of = [](RawClient &client) -> std::string {
        const auto got = client.read_frame();
        if (!got) return "closed";
        if (got->type == FrameType::opened) return "OPENED";
        return std::string(proto::frame_type_name(got->type)) + " " + std::string(got->refusal().key) + ": " +
               std::string(got->refusal().message);
    };
    for (std::size_t i = 0; i < kLogons; ++i) EXPECT_EQ(answer_of(*logons[i]), "OPENED") << "logon " << i;
    for (std::size_t i = 0; i < kLate; ++i) EXPECT_EQ(answer_of(*late[i]), "OPENED") << "late logon " << i;
    for (std::size_t i = 0; i < kFlooders; ++i)
        EXPECT_EQ(answer_of(*flooders[i]), "OPENED") << "logon from the flood's address " << i;
    flood.stop();

    // Room was made, and only the flood's connections gave it.
    const std::string log = gateway.log();
    EXPECT_GT(count_of(log, "made room for a newer connection"), 0u) << log;
    EXPECT_EQ(count_of(log, "closed 127.0.0.3:"), 0u) << log;
    EXPECT_EQ(gateway.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace nym::gw::test
