/*
 * A small blocking HTTP client for tests of the monitoring port, with helpers that judge what it
 * serves. get builds a request, request sends it over a fresh HttpConnection, and parse_answer
 * splits the collected bytes into status, head and body. Socket trouble does not throw: it shows
 * up as a failed connect, a short text or a set timed_out.
 */
#include "monitor_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "signal_gateway.h"
#include "support/process.h"

namespace nym::gw::test {

HttpConnection::HttpConnection(std::uint16_t port, const char *source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        // The port in from stays 0, so the kernel picks one; if the source address cannot be
        // bound, no connection is tried.
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) return;
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0;
}

HttpConnection::~HttpConnection() {
    ::close(fd_);
}

// A zero timeout makes this a look without waiting. End of stream counts as readable too, so true
// does not promise data.
bool HttpConnection::readable_now() const {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0;
}

void HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string HttpConnection::read_all(int limit_ms) {
    std::string text;
    // The deadline is fixed once, so a peer that trickles bytes cannot extend it: with a limit of
    // 1000 ms and 300 ms gone, poll waits at most 700.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wait{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            timed_out = true;
            return text;
        }
        char chunk[4096];
        const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
        // The peer closed or the read failed: what came so far is the result, and timed_out is not
        // touched.
        if (got <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

HttpAnswer parse_answer(const std::string &text) {
    HttpAnswer answer;
    const auto end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
    // The prefix checked above has 9 characters, so "HTTP/1.1 200 OK" gives 200. Text without that
    // prefix or a blank line returned a default HttpAnswer already.
    answer.status = std::stoi(text.substr(9, 3));
    answer.head = text.substr(0, end);
    answer.body = text.substr(end + 4);
    return answer;
}

HttpAnswer request(std::uint16_t port, std::string_view raw) {
    HttpConnection connection(port);
    EXPECT_TRUE(connection.connected());
    connection.send(raw);
    // Reading ends when the server closes; one that keeps the connection open costs the whole time
    // limit.
    return parse_answer(connection.read_all());
}

HttpAnswer get(std::uint16_t port, std::string_view path) {
    return request(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::uint16_t monitor_port(const SignalGateway &gateway) {
    constexpr std::string_view kLine = "monitoring on 127.0.0.1:";
    if (!gateway.wait_for_log(kLine)) return 0;
    const std::string log = gateway.log();
    // stoi stops at the first character that is no digit, so the rest of the log does no harm.
    return static_cast<std::uint16_t>(std::stoi(log.substr(log.find(kLine) + kLine.size())));
}

void expect_has(const std::string &text, std::string_view part) {
    EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in\n" << text;
}

double metric_value(const std::string &body, const std::string &name) {
    // The newline and the space pin the whole name at the start of a line, which keeps out comment
    // lines and longer names. They are also the 2 added below: for "\nup 1" the number starts at 0
    // + 2 + 2 = 4.
    const auto at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(body.substr(at + name.size() + 2));
}

// False means promtool is not installed and nothing was checked; true means it ran, with problems
// reported as test failures.
bool check_with_promtool(const std::string &body) {
    if (::access("/usr/bin/promtool", X_OK) != 0) return false;
    const auto checked = run_process("/usr/bin/promtool", {"check", "metrics"}, body);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << "\n" << body;
    // Lint problems are printed even when the status is 0.
    EXPECT_EQ(checked.out + checked.err, "") << body;
    return true;
}

}  // namespace nym::gw::test
