// The gateway's ini parser: defaults, every key, and errors with file and line.
#include "config.h"

#include <gtest/gtest.h>

#include <variant>

namespace nym::gw {
namespace {

// A parse error is reported as a test failure and the defaults are returned, since std::get on the
// wrong alternative would throw. The path matters: relative file names in the text are resolved
// against /etc/nym.
GatewayConfig parse_ok(std::string_view text) {
    auto result = parse_config(text, "/etc/nym/gw.ini");
    if (auto *error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
    return std::get_if<GatewayConfig>(&result) ? std::get<GatewayConfig>(result) : GatewayConfig{};
}

// The result is dereferenced unchecked, so pass valid addresses only.
IpAddress ip(std::string_view text) {
    return *parse_ip_address(text);
}

TEST(GatewayConfig, EmptyFileKeepsTheDefaults) {
    const auto config = parse_ok("# nothing\n\n[gateway]\n");
    EXPECT_EQ(to_string(config.listen), "127.0.0.1:48300");
    EXPECT_TRUE(config.allowed_callers.allows(ip("127.0.0.1")));
    EXPECT_TRUE(config.allowed_servers.allows(ip("::1")));
    EXPECT_FALSE(config.allowed_callers.allows(ip("10.1.2.3")));
    EXPECT_TRUE(config.allowed_programs.allows("FILER"));
    EXPECT_TRUE(config.users_file.empty());
    EXPECT_EQ(config.max_connections, kDefaultMaxConnections);
    EXPECT_EQ(config.max_frame_size, kDefaultMaxFrameSize);
    EXPECT_EQ(config.busy_wait_ms, kDefaultBusyWaitMs);
    // No PROXY protocol header is taken from anyone.
    EXPECT_TRUE(config.proxy_protocol_from.empty());
}

TEST(GatewayConfig, ProxyProtocolFromTakesAddressesAndNetworks) {
    const auto config = parse_ok("proxy_protocol_from = 10.0.0.5, 10.0.1.0/24 2001:db8::7\n");
    EXPECT_TRUE(config.proxy_protocol_from.allows(ip("10.0.0.5")));
    EXPECT_TRUE(config.proxy_protocol_from.allows(ip("10.0.1.200")));
    EXPECT_TRUE(config.proxy_protocol_from.allows(ip("2001:db8::7")));
    EXPECT_FALSE(config.proxy_protocol_from.allows(ip("10.0.0.6")));
    EXPECT_FALSE(config.proxy_protocol_from.allows(ip("127.0.0.1")));
    EXPECT_TRUE(parse_ok("proxy_protocol_from =\n").proxy_protocol_from.empty());
    const auto result = parse_config("proxy_protocol_from = balancer.example\n", "gw.ini");
    const auto *error = std::get_if<std::string>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error,
              "gw.ini:1: proxy_protocol_from: not an address or ADDRESS/PREFIX: \"balancer.example\"");
}

TEST(GatewayConfig, EveryKeyIsApplied) {
    const auto config = parse_ok(
        "[gateway]\r\n"
        "listen = [::1]:48301\r\n"
        "allow_servers = 10.0.0.0/8, 192.168.1.7\n"
        "allow_callers = ::1 2001:db8::/32\n"
        "allow_programs = FILER, ZQ*\n"
        "  users_file = users.txt  \n"
        "max_connections=12\n"
        "max_frame_size = 65536\n"
        "logon_timeout_ms = 2500\n"
        "idle_check_interval_ms = 100\n"
        "idle_timeout_ms = 300\n"
        "busy_wait_ms = 0\n"
        "max_builtin_table_bytes = 1000\n"
        "max_builtin_total_bytes = 4294967295\n");
    EXPECT_EQ(to_string(config.listen), "[::1]:48301");
    EXPECT_TRUE(config.allowed_servers.allows(ip("10.200.0.1")));
    EXPECT_TRUE(config.allowed_servers.allows(ip("192.168.1.7")));
    EXPECT_FALSE(config.allowed_servers.allows(ip("192.168.1.8")));
    EXPECT_FALSE(config.allowed_servers.allows(ip("127.0.0.1")));
    EXPECT_TRUE(config.allowed_callers.allows(ip("2001:db8:1::5")));
    EXPECT_FALSE(config.allowed_callers.allows(ip("127.0.0.1")));
    EXPECT_TRUE(config.allowed_programs.allows("ZQEL"));
    EXPECT_FALSE(config.allowed_programs.allows("OTHER"));
    EXPECT_EQ(config.users_file, "/etc/nym/users.txt");
    EXPECT_EQ(config.max_connections, 12u);
    EXPECT_EQ(config.max_frame_size, 65536u);
    EXPECT_EQ(config.logon_timeout_ms, 2500u);
    EXPECT_EQ(config.idle_check_interval_ms, 100u);
    EXPECT_EQ(config.idle_timeout_ms, 300u);
    EXPECT_EQ(config.busy_wait_ms, 0u);
    EXPECT_EQ(config.max_builtin_table_bytes, 1000u);
    EXPECT_EQ(config.max_builtin_total_bytes, 4294967295u);
}

TEST(GatewayConfig, AbsoluteUsersFileStaysAsGiven) {
    // Only relative names are joined to the configuration's folder; a leading slash keeps the path
    // as it is.
    EXPECT_EQ(parse_ok("users_file = /srv/users\n").users_file, "/srv/users");
}

// The limits that keep a peer from holding a server or the password checks.
TEST(GatewayConfig, FrameTimeoutAndLogonQueueKeys) {
    const auto defaults = parse_ok("");
    EXPECT_EQ(defaults.frame_timeout_ms, 30000u);
    EXPECT_EQ(defaults.max_queued_logons, 32u);
    // Both values sit on an end of their range and must be accepted; the loop below goes one past
    // each end. 86400000 ms, one day, is the highest frame timeout.
    const auto config = parse_ok("frame_timeout_ms = 1\nmax_queued_logons = 100000\n");
    EXPECT_EQ(config.frame_timeout_ms, 1u);
    EXPECT_EQ(config.max_queued_logons, 100000u);
    for (const char *bad : {"frame_timeout_ms = 0\n", "frame_timeout_ms = 86400001\n",
                            "max_queued_logons = 0\n", "max_queued_logons = 100001\n"}) {
        const auto result = parse_config(bad, "gw.ini");
        const auto *error = std::get_if<std::string>(&result);
        ASSERT_NE(error, nullptr) << bad;
        // The text stops before the upper bound because the two keys have different ones.
        EXPECT_NE(error->find("expected a whole number from 1 to"), std::string::npos) << *error;
    }
}

TEST(GatewayConfig, EmptyAllowListAllowsNobody) {
    // An empty value is not the same as a missing key: it clears the default list, so even
    // loopback and FILER are refused.
    const auto config = parse_ok("allow_callers =\nallow_programs =\n");
    EXPECT_FALSE(config.allowed_callers.allows(ip("127.0.0.1")));
    EXPECT_FALSE(config.allowed_programs.allows("FILER"));
}

TEST(GatewayConfig, ErrorsNameFileAndLine) {
    struct ErrorCase {
        const char *text;
        const char *expected;
    };
    const ErrorCase cases[] = {
        {"[gateway]\nport = 1\n", "gw.ini:2: unknown key \"port\""},
        {"[other]\n", "gw.ini:1: unknown section \"[other]\""},
        {"\n\nlisten\n", "gw.ini:3: expected KEY = VALUE"},
        {"listen = localhost:1\n", "gw.ini:1: listen: expected ADDRESS:PORT"},
        {"listen = 127.0.0.1:65536\n", "gw.ini:1: listen: expected ADDRESS:PORT"},
        {"listen = ::1:80\n", "gw.ini:1: listen: expected ADDRESS:PORT"},
        {"max_connections = 0\n", "gw.ini:1: max_connections: expected a whole number from 1"},
        {"max_connections = 12x\n", "gw.ini:1: max_connections: expected a whole number"},
        {"max_connections = -1\n", "gw.ini:1: max_connections: expected a whole number"},
        {"max_connections = 99999999999999999999\n", "gw.ini:1: max_connections: expected a whole number"},
        {"max_frame_size = 2097152\n",
         "gw.ini:1: max_frame_size: expected a whole number from 4096 to 1048576"},
        {"allow_callers = 10.0.0.0/33\n",
         "gw.ini:1: allow_callers: not an address or ADDRESS/PREFIX: \"10.0.0.0/33\""},
        {"allow_servers = host.example\n", "gw.ini:1: allow_servers: not an address"},
        {"allow_programs = A\x01\n", "gw.ini:1: allow_programs: program ID pattern with a character"},
        {"users_file =\n", "gw.ini:1: users_file: expected a file name"},
        {"busy_wait_ms = 1\nbusy_wait_ms = 2\n",
         "gw.ini:2: key \"busy_wait_ms\" given twice (first on line 1)"},
        {"idle_check_interval_ms = 500\nidle_timeout_ms = 100\n",
         "gw.ini: idle_timeout_ms must not be below"},
    };
    for (const auto &c : cases) {
        const auto result = parse_config(c.text, "/etc/nym/gw.ini");
        const auto *error = std::get_if<std::string>(&result);
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_NE(error->find(c.expected), std::string::npos) << "got: " << *error;
        EXPECT_EQ(error->rfind("/etc/nym/gw.ini", 0), 0u) << *error;
    }
}

TEST(GatewayConfig, MissingFileIsAnError) {
    const auto result = load_config("/nonexistent/gw.ini");
    // ASSERT, because std::get below would throw if a configuration had been returned.
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "/nonexistent/gw.ini: cannot open the configuration file");
}

}  // namespace
}  // namespace nym::gw
