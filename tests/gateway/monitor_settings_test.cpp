// Where the monitoring port listens: monitor_listen in the configuration,
// --monitor and --monitor-port-file on the command line.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "config.h"
#include "options.h"

namespace nym::gw {
namespace {

// Both parsers return a variant holding either the parsed settings or a fault text. Each test
// asserts which one it got before std::get, because std::get throws on the wrong alternative.
TEST(MonitorSettings, MonitorListenIsOffUnlessSet) {
    const auto plain = parse_config("", "gw.ini");
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(plain));
    EXPECT_FALSE(std::get<GatewayConfig>(plain).monitor_listen);

    const auto set = parse_config("monitor_listen = [::1]:0\n", "gw.ini");
    // The text after << is evaluated only when the assertion fails, when the variant holds the
    // fault and not the settings.
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(set)) << std::get<std::string>(set);
    // ASSERT, not EXPECT: the next line dereferences the value, so the test must stop here if it
    // is unset.
    ASSERT_TRUE(std::get<GatewayConfig>(set).monitor_listen);
    EXPECT_EQ(to_string(*std::get<GatewayConfig>(set).monitor_listen), "[::1]:0");

    // An address without a port, a name in place of an address, and an empty value, which is a
    // fault and not the same as leaving the key out.
    for (const char *bad :
         {"monitor_listen = 127.0.0.1\n", "monitor_listen = nowhere:80\n", "monitor_listen =\n"}) {
        const auto result = parse_config(bad, "gw.ini");
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << bad;
        EXPECT_NE(std::get<std::string>(result).find("gw.ini:1: "), std::string::npos)
            << std::get<std::string>(result);
    }
}

// monitor_hosts: the names the port answers for besides addresses and
// localhost, kept in lower case and without a final dot, as they are
// compared with a request's Host.
TEST(MonitorSettings, MonitorHosts) {
    const auto plain = parse_config("", "gw.ini");
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(plain));
    EXPECT_TRUE(std::get<GatewayConfig>(plain).monitor_hosts.empty());

    const auto set = parse_config("monitor_hosts = GW1.Example, status.example. mon-2.lan\n", "gw.ini");
    ASSERT_TRUE(std::holds_alternative<GatewayConfig>(set)) << std::get<std::string>(set);
    // A comma with a blank and a blank alone both separate names without leaving an empty entry,
    // and the order of the input is kept.
    EXPECT_EQ(std::get<GatewayConfig>(set).monitor_hosts,
              (std::vector<std::string>{"gw1.example", "status.example", "mon-2.lan"}));

    // In turn: a port, a slash, a lone dot, a wildcard and an empty label.
    for (const char *bad : {"monitor_hosts = gw1.example:8080\n", "monitor_hosts = a/b\n",
                            "monitor_hosts = .\n", "monitor_hosts = *.example\n", "monitor_hosts = a..b\n"}) {
        const auto result = parse_config(bad, "gw.ini");
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << bad;
        EXPECT_NE(std::get<std::string>(result).find("gw.ini:1: monitor_hosts: "), std::string::npos)
            << std::get<std::string>(result);
    }
    // A DNS label may have at most 63 characters. This one has 64, while the whole name has only
    // 72 of the 253 allowed, so the label alone is at fault.
    const std::string long_label = "monitor_hosts = " + std::string(64, 'a') + ".example\n";
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_config(long_label, "gw.ini")));
}

TEST(MonitorSettings, CommandLineOptions) {
    // Covers both ways to give a value: as the next argument and after an equals sign. The count
    // of 4 includes the program name.
    const char *good[] = {"nymgw", "--monitor", "127.0.0.1:9100", "--monitor-port-file=mon.port"};
    const auto line = parse_command_line(4, good);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(line));
    ASSERT_TRUE(std::get<CommandLine>(line).monitor);
    EXPECT_EQ(to_string(*std::get<CommandLine>(line).monitor), "127.0.0.1:9100");
    EXPECT_EQ(std::get<CommandLine>(line).monitor_port_file, "mon.port");

    const struct {
        std::vector<const char *> args;
        const char *error;
    } faults[] = {
        {{"nymgw", "--monitor"}, "--monitor needs ADDRESS:PORT"},
        {{"nymgw", "--monitor=9100"}, "--monitor: expected ADDRESS:PORT, not \"9100\""},
        {{"nymgw", "--monitor-port-file"}, "--monitor-port-file needs a file name"},
    };
    for (const auto &fault : faults) {
        // The size differs per case: in the first it is 2, so the option comes last with no value
        // after it.
        const auto result = parse_command_line(static_cast<int>(fault.args.size()), fault.args.data());
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << fault.error;
        EXPECT_EQ(std::get<std::string>(result), fault.error);
    }
}

}  // namespace
}  // namespace nym::gw
