// session_idle_timeout_ms: its default, its bounds, and that a bad value
// names its line.
#include <gtest/gtest.h>

#include <variant>

#include "config.h"

namespace nym::gw {
namespace {

// Parses small config texts in memory and checks which alternative the result holds, the settings
// or an error text, before std::get, which throws on the wrong one.
TEST(SessionSettings, IdleTimeout) {
    const auto plain = parse_config("", "gw.ini");
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(plain));
    EXPECT_EQ(std::get<GatewayConfig>(plain).session_idle_timeout_ms, 300'000u);

    const auto set = parse_config("session_idle_timeout_ms = 1\n", "gw.ini");
    // The streamed std::get runs only when the assertion fails, so it does not throw on success.
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(set)) << std::get<std::string>(set);
    EXPECT_EQ(std::get<GatewayConfig>(set).session_idle_timeout_ms, 1u);

    // One below the minimum, one above the maximum, and a number with a unit: all share one
    // message.
    for (const char *bad : {"session_idle_timeout_ms = 0\n", "session_idle_timeout_ms = 86400001\n",
                            "session_idle_timeout_ms = 5s\n"}) {
        const auto result = parse_config(bad, "gw.ini");
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << bad;
        EXPECT_EQ(std::get<std::string>(result),
                  "gw.ini:1: session_idle_timeout_ms: expected a whole number from 1 to 86400000");
    }
}

}  // namespace
}  // namespace nym::gw
