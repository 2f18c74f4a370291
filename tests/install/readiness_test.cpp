// nymgw under a service manager: it reports READY=1 on NOTIFY_SOCKET once it
// listens, and SIGHUP (systemctl reload) does not end it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/paths.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket bound to path, as systemd's notification socket is.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name must leave one byte of sun_path free: copy() adds no terminator, and the zeroed
        // structure supplies it.
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
        path.copy(address.sun_path, path.size());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notification socket " + path);
    }
    ~NotifySocket() { ::close(fd_); }
    // The object owns fd_ and closes it, so a copy would close the same descriptor twice.
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // The next message, or empty when none comes within limit.
    std::string receive(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        // poll gives 0 on timeout and -1 on error; both become the empty string.
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return {};
        char buffer[4096];
        // One recv takes one whole datagram, so messages are not run together.
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    }

private:
    int fd_;
};

// The kernel completes a loopback connection for a listening socket before the program accepts it,
// so true shows that the port is listening, not that a session works.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

int read_port(const std::string &path) {
    std::ifstream file(path);
    // Stays 0 if the file can't be opened or holds no number, which the caller catches by asking
    // for a port above 0.
    int port = 0;
    file >> port;
    return port;
}

TEST(GatewayService, ReportsReadyOnceListeningAndOutlivesSighup) {
    const std::string dir = scratch_dir("readiness");
    // Bound before the gateway starts, so its message finds a receiver.
    NotifySocket notify(dir + "/notify");
    BackgroundOptions options;
    options.stderr_path = dir + "/gateway.log";
    options.env = {{"NOTIFY_SOCKET", dir + "/notify"}};
    // Port 0 lets the system pick a free port, and the port file tells the test which one it was.
    BackgroundProcess gateway(nym_bin_dir() + "/nymgw",
                              {"--listen", "127.0.0.1:0", "--port-file", dir + "/port"}, options);

    EXPECT_EQ(notify.receive(20s), "READY=1");
    // Ready means listening: the port is known and taken at that moment.
    const int port = read_port(dir + "/port");
    // Read once without retrying: the file must be complete by the time READY=1 arrives.
    ASSERT_GT(port, 0);
    EXPECT_TRUE(accepts_connections(port));

    gateway.signal(SIGHUP);
    // No value means that the process was still running after 500 ms.
    EXPECT_FALSE(gateway.wait_for_exit(500ms).has_value()) << "SIGHUP ended the gateway";
    EXPECT_TRUE(accepts_connections(port));

    gateway.stop(SIGTERM);
    // A timeout gives no value, which does not equal 0, so a gateway that hangs fails here as well
    // as one that ends with an error.
    EXPECT_EQ(gateway.wait_for_exit(10s), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
