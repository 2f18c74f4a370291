// The monitoring port's status page as a browser renders it: headless
// Chromium loads / from a real gateway with a running session, and its DOM
// must show the program, its servers and the session as table cells. A
// screenshot is left in the build tree to look at. Skipped when no
// Chromium is installed (scripts/setup-deps installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gateway_process.h"
#include "process.h"
#include "signal_gateway.h"

namespace nym::gw::test {
namespace {

std::string find_chromium() {
    for (const char *name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(name, X_OK) == 0) return name;
    return {};
}

std::uint16_t monitor_port_of(const SignalGateway &gateway) {
    constexpr std::string_view kLine = "monitoring on 127.0.0.1:";
    if (!gateway.wait_for_log(kLine)) return 0;
    const std::string log = gateway.log();
    return static_cast<std::uint16_t>(std::stoi(log.substr(log.find(kLine) + kLine.size())));
}

ProcessResult run_chromium(const std::string &chromium, const std::string &profile,
                           std::vector<std::string> args) {
    // Bounded: a browser that hangs must not hold the test.
    std::vector<std::string> line = {"60",
                                     chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + profile,
                                     "--window-size=1024,768"};
    line.insert(line.end(), args.begin(), args.end());
    return run_process("/usr/bin/timeout", line, {}, {{"HOME", profile}});
}

TEST(MonitorBrowser, StatusPageRendersTheSession) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps installs it)";
    SignalGateway gateway("monitor_listen = 127.0.0.1:0\n");
    const auto port = monitor_port_of(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    auto idle = registered_from(gateway.port(), "IDLE");
    auto server = registered_from(gateway.port(), "SESS");
    auto caller = opened_from(gateway.port(), "SESS");
    ASSERT_EQ(next_type(*server), "SESSION");

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string profile = make_temp_dir();
    const auto dom = run_chromium(chromium, profile, {"--dump-dom", url});
    ASSERT_EQ(dom.status, 0) << dom.err;
    for (const char *part : {"<td>SESS</td>", "<td>IDLE</td>", "<td>busy</td>", "<td>idle</td>",
                             "<h2>Sessions</h2>", "http-equiv=\"refresh\""})
        EXPECT_NE(dom.out.find(part), std::string::npos) << part << " not in\n" << dom.out;

    const std::string shot = std::string(NYM_MONITOR_SCREENSHOT_DIR) + "/monitor_status.png";
    std::filesystem::remove(shot);
    const auto taken = run_chromium(chromium, profile, {"--screenshot=" + shot, url});
    EXPECT_EQ(taken.status, 0) << taken.err;
    std::error_code error;
    EXPECT_GT(std::filesystem::file_size(shot, error), 1000u) << shot << ": " << error.message();
    std::filesystem::remove_all(profile, error);
}

}  // namespace
}  // namespace nym::gw::test
