// Silent sockets against a real network: many more connections than the
// gateway's max_connections that never send a byte, from the caller's own
// address, while nymcall calls nymfiler through the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nym_network.h"

namespace {

// A loopback connection that sends nothing; closed when it goes.
class SilentSocket {
public:
    // The connect blocks, so once construction returns the gateway's listening socket has the
    // connection, and a failure throws out of the test body.
    explicit SilentSocket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the gateway");
    }
    ~SilentSocket() { ::close(fd_); }
    // The object owns its descriptor; a copy would close the same number twice, perhaps hitting an
    // unrelated file that had since reused it.
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;

private:
    int fd_ = -1;
};

// Raises only the soft limit, which needs no privilege, and returns false when the hard limit is
// below count.
bool raise_descriptor_limit(rlim_t count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(SilentConnections, CallsGetThroughWhileAThousandSocketsSayNothing) {
    constexpr int kSilent = 1000;
    // 1000 sockets plus 512 spare makes 1512 descriptors. This comes before the network is built
    // because processes started later inherit the limit.
    ASSERT_TRUE(raise_descriptor_limit(kSilent + 512)) << "cannot raise the descriptor limit";
    NymNetwork net("silent_connections");
    net.start_filer();
    // Declared after net, so the sockets close before the network is torn down.
    std::vector<std::unique_ptr<SilentSocket>> silent;
    const std::string target = net.path("silent.dat");
    // Earlier sockets stay open: the first call runs beside 500 of them, the second beside 1000.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kSilent / 2; ++i) silent.push_back(std::make_unique<SilentSocket>(net.port()));
        // Counted before the call; a count taken afterwards could already include the new
        // registration, and the wait would then expect one more.
        const std::size_t before = net.registrations();
        const ProcessResult r = net.call({"-d", NymNetwork::kFilerDestination, "-F", "ZQEL_WRITE_FILE", "-E",
                                          "FILE=" + target, "-T", "FILEDATA,80,r=-"},
                                         "round " + std::to_string(round) + "\n");
        EXPECT_EQ(r.status, 0) << r.err << net.gateway_log();
        // "round 0" is 7 characters; the rest of the 80-byte table line is blank fill.
        EXPECT_EQ(file_or_empty(target).substr(0, 7), "round " + std::to_string(round));
        // nymfiler registers again among the silent sockets too.
        EXPECT_TRUE(net.wait_for_registrations(before + 1)) << net.gateway_log();
    }
    const std::string log = net.gateway_log();
    EXPECT_NE(log.find("made room for a newer connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("too many connections"), std::string::npos) << log;
}

}  // namespace
