// The monitoring port's status page as a browser renders it: headless
// Chromium loads / from a real gateway with a running session, a waiting
// caller and a program ID made to break out of HTML and SVG, and its DOM
// must show the program, its servers, the session and the charts, with no
// element the program ID made. The SVG of the charts, as the gateway sends
// it, must be well-formed XML (python3's parser reads it) holding the
// program ID as text. A screenshot is left in the build tree to look at.
// Skipped when no Chromium is installed (scripts/setup-deps installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gateway_process.h"
#include "monitor_http.h"
#include "process.h"
#include "signal_gateway.h"

namespace nym::gw::test {
namespace {

std::string find_chromium() {
    for (const char *name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(name, X_OK) == 0) return name;
    return {};
}

// A program ID (at most 64 visible ASCII characters, as program IDs are)
// that would end an attribute, the SVG's title, the SVG and the cell it is
// in, and open a script.
const std::string kHostile = "\"'></title></svg></td><script>x</script><svg/onload=x>&]]>";

// Reads the page as the gateway sends it and parses each inline SVG as
// XML: prints "svg N" for N parsed charts, then each chart's title, or
// fails. Only the elements a chart draws may be there.
constexpr const char *kParseSvg = R"(
import re, sys, urllib.request
import xml.etree.ElementTree as ET
page = urllib.request.urlopen(sys.argv[1], timeout=20).read().decode('ascii')
charts = re.findall(r'<svg\b.*?</svg>', page, re.S)
allowed = {'svg', 'title', 'rect', 'polyline', 'circle', 'text'}
print('svg', len(charts))
for chart in charts:
    root = ET.fromstring(chart)
    for element in root.iter():
        tag = element.tag.split('}')[-1]
        if tag not in allowed:
            sys.exit('element ' + tag + ' in ' + chart)
        for name in element.attrib:
            if name.lower().startswith('on'):
                sys.exit('attribute ' + name + ' in ' + chart)
    print(root.find('{http://www.w3.org/2000/svg}title').text)
)";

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
                                     "--window-size=1280,1400"};
    line.insert(line.end(), args.begin(), args.end());
    return run_process("/usr/bin/timeout", line, {}, {{"HOME", profile}});
}

TEST(MonitorBrowser, StatusPageRendersTheSessionAndCharts) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps installs it)";
    SignalGateway gateway("monitor_listen = 127.0.0.1:0\n");
    const auto port = monitor_port(gateway);
    ASSERT_NE(port, 0) << gateway.log();
    auto idle = registered_from(gateway.port(), "IDLE");
    auto hostile = registered_from(gateway.port(), kHostile);
    auto server = registered_from(gateway.port(), "SESS");
    auto caller = opened_from(gateway.port(), "SESS");
    ASSERT_EQ(next_type(*server), "SESSION");
    // One call answered, for the charts; the next one still running.
    for (int call_number = 0; call_number < 2; ++call_number) {
        caller->send(call("F"));
        caller->send(empty(proto::FrameType::call_end));
        EXPECT_EQ(next_type(*server), "CALL");
        EXPECT_EQ(next_type(*server), "CALL_END");
        if (call_number == 1) break;
        server->send(reply());
        server->send(reply_end(proto::Outcome::ok));
        EXPECT_EQ(next_type(*caller), "REPLY");
        EXPECT_EQ(next_type(*caller), "REPLY_END");
    }
    // Its only server is busy: a second caller waits.
    RawClient waiting(gateway.port());
    waiting.exchange_preambles();
    proto::Bytes open_sess;
    proto::write_open(open_sess, "SESS");
    waiting.send(open_sess);
    ASSERT_TRUE(gateway.wait_for_log("waits for a server of program SESS")) << gateway.log();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const auto parsed = run_process("python3", {"-c", kParseSvg, url});
    ASSERT_EQ(parsed.status, 0) << parsed.err << parsed.out;
    // All programs, IDLE, SESS and the hostile one: two charts each.
    EXPECT_TRUE(parsed.out.starts_with("svg 8\n")) << parsed.out;
    // The hostile ID came through as text, each byte of it.
    for (const std::string &title : {"calls per second of program " + kHostile + ", last hour",
                                     "p99 call time of program " + kHostile + ", last hour",
                                     std::string("calls per second of program SESS, last hour")})
        EXPECT_NE(parsed.out.find("\n" + title + "\n"), std::string::npos) << title << " not in\n"
                                                                           << parsed.out;

    const std::string profile = make_temp_dir();
    const auto dom = run_chromium(chromium, profile, {"--dump-dom", url});
    ASSERT_EQ(dom.status, 0) << dom.err;
    for (const char *part : {"<td>SESS</td>", "<td>IDLE</td>", "<td>busy</td>", "<td>idle</td>",
                             "<h2>Sessions</h2>", "<h2>Waiting callers</h2>", "http-equiv=\"refresh\"",
                             "<circle", "calls per second of program SESS, last hour"})
        EXPECT_NE(dom.out.find(part), std::string::npos) << part << " not in\n" << dom.out;
    // The browser made no element of the hostile ID: no script, no
    // handler, and the ID is text in its cell.
    EXPECT_EQ(dom.out.find("<script"), std::string::npos) << dom.out;
    EXPECT_EQ(count_of(dom.out, "onload"), count_of(dom.out, "&lt;svg/onload=x&gt;")) << dom.out;
    EXPECT_NE(dom.out.find("<td>\"'&gt;&lt;/title&gt;&lt;/svg&gt;&lt;/td&gt;&lt;script&gt;"),
              std::string::npos)
        << dom.out;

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
