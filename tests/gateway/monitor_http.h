// A plain HTTP client for the tests of the monitoring port: one request per
// connection, read until the gateway closes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nym::gw::test {

class SignalGateway;

inline constexpr int kHttpReadLimitMs = 10'000;

// A plain TCP connection to the monitoring port.
class HttpConnection {
public:
    // From source, a loopback address, when given.
    explicit HttpConnection(std::uint16_t port, const char *source = nullptr);
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    bool connected() const { return connected_; }
    // Whether the gateway has closed the connection (or sent something)
    // by now, without waiting.
    bool readable_now() const;
    void send(std::string_view bytes);
    // Everything until the gateway closes (or the limit passes: then
    // timed_out is set).
    std::string read_all(int limit_ms = kHttpReadLimitMs);
    bool timed_out = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

HttpAnswer parse_answer(const std::string &text);
// The raw request on a connection of its own (checked with gtest).
HttpAnswer request(std::uint16_t port, std::string_view raw);
// GET path with Host: localhost.
HttpAnswer get(std::uint16_t port, std::string_view path);

// The monitoring port, from the gateway's log line; 0 when it never came.
std::uint16_t monitor_port(const SignalGateway &gateway);

void expect_has(const std::string &text, std::string_view part);
// The value of a metric line "name value", or -1 when there is none.
double metric_value(const std::string &body, const std::string &name);
// Checks a /metrics body with promtool check metrics (lint included), when
// promtool is installed (Debian's prometheus package); false when it is not.
bool check_with_promtool(const std::string &body);

}  // namespace nym::gw::test
