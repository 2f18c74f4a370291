// The gateway's log lines against the real gateway: each with its level,
// log_level filtering them (also after a reload), and the journal's
// priority prefixes when standard error is the journal's stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "nym_version.h"
#include "signal_gateway.h"
#include "support/test_certs.h"

namespace nym::gw::test {
namespace {

constexpr auto kExitLimit = std::chrono::seconds(30);

// One line of each level: a registration (info), a stranger's bytes (warn)
// and a reload of a faulty configuration (error), in this order, so that
// once the last is logged the others are too.
void log_one_of_each(SignalGateway &gateway, std::string_view program) {
    auto server = registered_from(gateway.port(), program);
    RawClient stranger(gateway.port());
    stranger.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(stranger.wait_closed());
    const std::size_t before = count_of(gateway.log(), "reload refused: the settings in use stay");
    gateway.write_file("gw.ini", "bogus\n");
    gateway.signal(SIGHUP);
    EXPECT_TRUE(gateway.wait_for_log("reload refused: the settings in use stay", before + 1))
        << gateway.log();
}

void stop(SignalGateway &gateway) {
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_for_exit(kExitLimit), 0) << gateway.log();
}

// Every line of log matches pattern.
void expect_every_line(const std::string &log, const std::string &pattern) {
    const std::regex form(pattern);
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(std::regex_match(line, form)) << "\"" << line << "\" is not " << pattern;
    EXPECT_GT(count, 0u);
}

TEST(LogLevels, EveryLineHasItsLevel) {
    SignalGateway gateway("");
    log_one_of_each(gateway, "SPARE");
    stop(gateway);
    const std::string log = gateway.log();
    expect_every_line(log, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ nymgw: (info|warn|error): \S.*)");
    for (const char *line :
         {"Z nymgw: info: listening on 127.0.0.1:", "Z nymgw: info: registered program SPARE from 127.0.0.1:",
          "Z nymgw: warn: bad magic from 127.0.0.1:", "Z nymgw: info: reloading the settings on signal 1\n",
          "Z nymgw: error: reload refused: ", "Z nymgw: info: stopping on signal 15\n",
          "Z nymgw: info: stopped\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// The first line at start says what runs, where it listens and how it
// takes connections, so that a journal read from any start shows it.
TEST(LogLevels, TheFirstLineNamesVersionAddressesAndTlsMode) {
    const auto &certs = test_certs();
    const std::string tls_files =
        "tls_cert_file = " + certs.cert("gateway") + "\ntls_key_file = " + certs.key("gateway") + "\n";
    struct Case {
        const char *name;
        std::string config;
        std::string tls;
        bool monitor;
    };
    const Case cases[] = {
        {"plain", "", "tls off", false},
        {"certificate", tls_files, "tls required", false},
        {"client certificates and monitor",
         tls_files + "tls = allowed\ntls_client_ca_file = " + certs.ca() + "\nmonitor_listen = 127.0.0.1:0\n",
         "tls allowed with client certificates", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignalGateway gateway(c.config);
        ASSERT_TRUE(gateway.wait_for_log("listening on")) << gateway.log();
        if (c.monitor) {
            ASSERT_TRUE(gateway.wait_for_log("monitoring on 127.0.0.1:")) << gateway.log();
        }
        stop(gateway);
        const std::string log = gateway.log();
        const std::string first = log.substr(0, log.find('\n'));
        std::string expected = std::string("Z nymgw: info: nymgw ") + NYM_VERSION +
                               " starting: listen 127.0.0.1:" + std::to_string(gateway.port()) + ", " +
                               c.tls + ", monitor ";
        if (c.monitor) {
            constexpr std::string_view kLine = "monitoring on ";
            const std::size_t at = log.find(kLine) + kLine.size();
            expected += log.substr(at, log.find('\n', at) - at);
        } else {
            expected += "off";
        }
        ASSERT_GE(first.size(), expected.size()) << log;
        EXPECT_EQ(first.substr(first.size() - expected.size()), expected) << log;
    }
}

TEST(LogLevels, LogLevelLeavesOutTheLessSevereLines) {
    struct LevelCase {
        const char *level;
        std::vector<const char *> logged;
        std::vector<const char *> left_out;
    };
    const LevelCase cases[] = {
        {"info", {"info: registered program", "warn: bad magic", "error: reload refused"}, {}},
        {"warn", {"warn: bad magic", "error: reload refused"}, {"info: "}},
        {"error", {"error: reload refused"}, {"info: ", "warn: "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        SignalGateway gateway(std::string("log_level = ") + c.level + "\n");
        log_one_of_each(gateway, "SPARE");
        stop(gateway);
        const std::string log = gateway.log();
        for (const char *text : c.logged)
            EXPECT_NE(log.find(text), std::string::npos) << text << " in\n" << log;
        for (const char *text : c.left_out)
            EXPECT_EQ(log.find(text), std::string::npos) << text << " in\n" << log;
    }
}

TEST(LogLevels, AReloadChangesTheLevel) {
    SignalGateway gateway("");
    gateway.write_file("gw.ini", "log_level = error\n");
    gateway.signal(SIGHUP);
    // Said at the level in use until then.
    ASSERT_TRUE(gateway.wait_for_log("info: settings reloaded")) << gateway.log();
    log_one_of_each(gateway, "LATER");
    stop(gateway);
    const std::string log = gateway.log();
    EXPECT_EQ(log.find("registered program LATER"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad magic"), std::string::npos) << log;
    EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
}

TEST(LogLevels, TheJournalGetsPriorityPrefixesAndNoTime) {
    SignalGateway gateway(SignalGatewayStart{"", {}, true, true, {}});
    log_one_of_each(gateway, "SPARE");
    stop(gateway);
    const std::string log = gateway.log();
    expect_every_line(log, R"(<[346]>\S.*)");
    for (const char *line : {"<6>listening on 127.0.0.1:", "<6>registered program SPARE from 127.0.0.1:",
                             "<4>bad magic from 127.0.0.1:", "<3>reload refused: ", "<6>stopped\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// JOURNAL_STREAM inherited by a gateway whose standard error goes
// elsewhere (here: a file that is not the one it names) changes nothing.
TEST(LogLevels, AJournalStreamOfAnotherFileIsIgnored) {
    for (const char *stream : {"1:1", "0:0", "journal", ""}) {
        SCOPED_TRACE(stream);
        SignalGateway gateway(SignalGatewayStart{"", {}, true, false, {{"JOURNAL_STREAM", stream}}});
        stop(gateway);
        expect_every_line(gateway.log(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ nymgw: (info|warn|error): \S.*)");
    }
}

}  // namespace
}  // namespace nym::gw::test
