// Logon timing: how long nymgw takes to refuse a logon of an unknown user
// beside one of a known user with a wrong password. Both have to cost the
// same, or the time tells who exists. Starts the given nymgw on loopback
// with a users file of one user (the failure waits set off), then makes
// SAMPLES logons of each kind, alternating, each on its own connection, and
// times each from its LOGON frame to the end of the connection.
//
//   logon_timing NYMGW [SAMPLES]      default 30
//
// Prints the medians, their ratio and two result lines
// (RESULT|8|label|value|op|bound|details; key 8: logon timing): the ratio
// unknown/wrong within 0.9..1.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "password.h"
#include "protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const auto n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One refused logon: microseconds from its LOGON frame to the end of the
// connection, or -1 when something went wrong (the answer bytes go to answer).
double logon_us(std::uint16_t port, const char *user, std::string &answer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double took = -1;
    std::uint8_t buffer[4096];
    const auto hello = nym::proto::encode_preamble();
    nym::proto::Bytes frame;
    nym::proto::write_logon(frame, {"000", user, "not-the-password", "E"});
    answer.clear();
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        send_all(fd, hello.data(), hello.size())) {
        // Their preamble first, so that the clock covers the logon only.
        std::size_t got = 0;
        while (got < nym::proto::kPreambleSize) {
            const auto n = recv(fd, buffer, nym::proto::kPreambleSize - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const auto started = Clock::now();
        if (got == nym::proto::kPreambleSize && send_all(fd, frame.data(), frame.size())) {
            while (true) {
                const auto n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    if (n == 0)
                        took = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
                    break;
                }
                answer.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(n));
            }
        }
    }
    close(fd);
    return took;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: logon_timing NYMGW [SAMPLES]\n", stderr);
        return 2;
    }
    const int samples = argc == 3 ? std::atoi(argv[2]) : 30;
    if (samples < 1 || samples > 10000) {
        std::fputs("logon_timing: SAMPLES must be 1 to 10000\n", stderr);
        return 2;
    }
    if (!nym::gw::start_password_hashing()) return 1;
    const auto hash = nym::gw::hash_password("the-password");
    if (!hash) return 1;
    char dir_template[] = "/tmp/nym-logon-timing.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const std::string folder(dir);
    std::ofstream(folder + "/users") << "000 ADMIN " << *hash << "\n";
    // The failure waits would refuse most samples at once: set off here.
    std::ofstream(folder + "/gw.ini") << "users_file = users\nlogon_failures_before_delay = 1000000\n"
                                         "logon_delay_first_ms = 0\nlogon_delay_max_ms = 0\n";
    const std::string port_file = folder + "/port", config = folder + "/gw.ini", log = folder + "/gw.log";
    const pid_t gateway = fork();
    if (gateway == 0) {
        if (!std::freopen(log.c_str(), "w", stderr)) _exit(127);
        execl(argv[1], argv[1], "--listen", "127.0.0.1:0", "--port-file", port_file.c_str(), "--config",
              config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::uint16_t port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::ifstream file(port_file);
        unsigned number = 0;
        if (file >> number) port = static_cast<std::uint16_t>(number);
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    if (port == 0) {
        std::fprintf(stderr, "logon_timing: nymgw did not come up (log in %s)\n", log.c_str());
        kill(gateway, SIGTERM);
        waitpid(gateway, nullptr, 0);
        return 1;
    }
    std::vector<double> unknown, wrong;
    std::string unknown_answer, wrong_answer;
    bool same_bytes = true;
    for (int i = 0; i < samples && status == 0; ++i) {
        // Alternating which kind goes first.
        for (int turn = 0; turn < 2; ++turn) {
            const bool unknown_turn = (turn == 0) == (i % 2 == 0);
            std::string answer;
            const double us = logon_us(port, unknown_turn ? "NOBODY" : "ADMIN", answer);
            if (us < 0) {
                std::fputs("logon_timing: a logon was not answered and closed\n", stderr);
                status = 1;
                break;
            }
            (unknown_turn ? unknown : wrong).push_back(us);
            std::string &first = unknown_turn ? unknown_answer : wrong_answer;
            if (first.empty()) first = answer;
            same_bytes = same_bytes && first == answer;
        }
    }
    kill(gateway, SIGTERM);
    waitpid(gateway, nullptr, 0);
    if (status != 0) return status;
    same_bytes = same_bytes && unknown_answer == wrong_answer;
    const double unknown_ms = median(unknown) / 1000, wrong_ms = median(wrong) / 1000;
    const double ratio = unknown_ms / wrong_ms;
    std::printf("unknown user:   median %.3f ms over %d logons\n", unknown_ms, samples);
    std::printf("wrong password: median %.3f ms over %d logons\n", wrong_ms, samples);
    std::printf("answer bytes %s\n", same_bytes ? "identical" : "DIFFER");
    std::ostringstream details;
    details.precision(3);
    details << std::fixed << "unknown " << unknown_ms << " ms, wrong password " << wrong_ms << " ms, "
            << samples << " each, answers " << (same_bytes ? "identical" : "differ");
    std::printf("RESULT|8|logon time, unknown user / wrong password|%.3f|>=|0.9|%s\n", ratio,
                details.str().c_str());
    std::printf("RESULT|8|logon time, unknown user / wrong password|%.3f|<=|1.1|%s\n", ratio,
                details.str().c_str());
    std::printf("RESULT|8|logon answer bytes differ|%d|<=|0|unknown user beside wrong password\n",
                same_bytes ? 0 : 1);
    std::remove((folder + "/users").c_str());
    std::remove(config.c_str());
    std::remove(port_file.c_str());
    std::remove(log.c_str());
    rmdir(folder.c_str());
    return 0;
}
