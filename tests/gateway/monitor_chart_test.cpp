// The status page's charts: what comes from outside cannot leave the SVG
// text it is put in, and values that are no numbers draw nothing.
#include "monitor_chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace nym::gw {
namespace {

TEST(MonitorChart, OutsideTextStaysText) {
    const std::string hostile = "\"'</title></svg><script>x</script>&]]>\x01\x7f\xff";
    const std::string escaped = svg_escape(hostile);
    for (const char c : escaped) {
        EXPECT_NE(c, '<') << escaped;
        EXPECT_NE(c, '>') << escaped;
        EXPECT_NE(c, '"') << escaped;
        EXPECT_NE(c, '\'') << escaped;
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << escaped;
    }
    // Every & begins an entity that XML knows.
    EXPECT_TRUE(std::regex_match(escaped, std::regex(R"(([^&]|&(lt|gt|amp|quot|#39);)*)"))) << escaped;

    const auto chart =
        svg_chart({"calls of " + hostile, hostile, "-60 min", ChartKind::bars, nullptr, 300, 80}, {1.0, 2.0});
    EXPECT_EQ(chart.find("<script"), std::string::npos) << chart;
    EXPECT_EQ(chart.find("</title></svg>"), std::string::npos) << chart;
    EXPECT_EQ(chart.rfind("</svg>"), chart.size() - 6) << chart;
}

TEST(MonitorChart, ValuesThatAreNoNumbersDrawNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto kind : {ChartKind::bars, ChartKind::line}) {
        const auto chart = svg_chart({"odd", "", "-60 min", kind, nullptr, 300, 80},
                                     {nan, inf, std::nullopt, 2.0, -inf, 4.0, 4.0});
        for (const char *word : {"nan", "inf", "NaN", "INF"})
            EXPECT_EQ(chart.find(word), std::string::npos) << chart;
        EXPECT_NE(chart.find("max 4"), std::string::npos) << chart;
    }
    // A lone value of a line is a dot; a run of them a polyline.
    const auto line = svg_chart({"p99", "p99", "-60 min", ChartKind::line, nullptr, 300, 80},
                                {1.0, std::nullopt, 2.0, 3.0});
    EXPECT_NE(line.find("<circle"), std::string::npos) << line;
    EXPECT_NE(line.find("<polyline"), std::string::npos) << line;
    const auto empty = svg_chart({"none yet", "calls/s", "-60 min", ChartKind::bars, nullptr, 300, 80}, {});
    EXPECT_NE(empty.find(">calls/s: none<"), std::string::npos) << empty;
}

}  // namespace
}  // namespace nym::gw
