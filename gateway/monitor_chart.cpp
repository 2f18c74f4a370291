/*
 * Draws one row of slot values as a single SVG element, built up in a string. A first pass finds
 * the largest finite value, which sets the scale so that it reaches the top of the plot. Bars or
 * line segments then use that scale, and the texts are added last. Nothing is kept between calls.
 */
#include "monitor_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text_escape.h"
#include "text_parse.h"

namespace nym::gw {
namespace {

// Room above the plot for the largest value, and below it for the span.
constexpr int kTopRoom = 12;
constexpr int kBottomRoom = 12;

// One decimal for coordinates: 33.333 becomes 33.3.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string plain_format(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

}  // namespace

std::string svg_escape(std::string_view text) {
    return html_escape(printable(text, text.size()));
}

std::string svg_chart(const ChartSpec &spec, const std::vector<std::optional<double>> &values) {
    const int width = std::max(spec.width, 40);
    // At least 12 + 12 + 10 = 34, so the plot keeps a height of 10 or more.
    const int height = std::max(spec.height, kTopRoom + kBottomRoom + 10);
    const double plot_top = kTopRoom;
    const double plot_height = height - kTopRoom - kBottomRoom;
    const double plot_bottom = plot_top + plot_height;
    double largest = 0;
    for (const auto &value : values)
        if (value && std::isfinite(*value)) largest = std::max(largest, *value);
    // With height 80 the plot is 56 high and its bottom at 68; a largest value of 28 gives scale
    // 2, so a 7 lies at 68 - 14 = 54. Without a positive value the scale is 0, which avoids
    // dividing by zero.
    const double scale = largest > 0 ? plot_height / largest : 0;
    // At least one slot, so that an empty list does not divide by zero below.
    const std::size_t slots = std::max<std::size_t>(values.size(), 1);
    const double step = static_cast<double>(width) / static_cast<double>(slots);
    const std::string label = svg_escape(spec.label);

    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(height) + "\" role=\"img\" aria-label=\"" +
                      label + "\"><title>" + label + "</title>";
    out += "<rect x=\"0\" y=\"" + number(plot_top) + "\" width=\"" + std::to_string(width) + "\" height=\"" +
           number(plot_height) + "\" fill=\"#f6f6f6\" stroke=\"#ccc\"/>";
    const auto y_of = [&](double value) { return plot_bottom - value * scale; };
    if (spec.kind == ChartKind::bars) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto &value = values[i];
            // A skipped slot still takes up its width, as x comes from the index.
            if (!value || !std::isfinite(*value) || *value <= 0) continue;
            const double top = y_of(*value);
            // One pixel of gap between bars, but never a bar thinner than one pixel.
            out += "<rect x=\"" + number(static_cast<double>(i) * step) + "\" y=\"" + number(top) +
                   "\" width=\"" + number(std::max(step - 1, 1.0)) + "\" height=\"" +
                   number(plot_bottom - top) + "\" fill=\"#4a7ebb\"/>";
        }
    } else {
        // One polyline for each run of slots with values; a lone value is a dot.
        std::string run;
        std::size_t run_points = 0;
        double last_x = 0, last_y = 0;
        // A polyline of one point would show nothing, hence the dot. With no points this adds
        // nothing, so several gaps in a row do no harm.
        const auto end_run = [&] {
            if (run_points == 1)
                out += "<circle cx=\"" + number(last_x) + "\" cy=\"" + number(last_y) +
                       "\" r=\"1.5\" fill=\"#c0504d\"/>";
            else if (run_points > 1)
                out += "<polyline fill=\"none\" stroke=\"#c0504d\" stroke-width=\"1.5\" points=\"" + run +
                       "\"/>";
            run.clear();
            run_points = 0;
        };
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto &value = values[i];
            if (!value || !std::isfinite(*value)) {
                end_run();
                continue;
            }
            // The middle of the slot: with step 5, slot 0 is at 2.5.
            last_x = (static_cast<double>(i) + 0.5) * step;
            last_y = y_of(std::max(*value, 0.0));
            run += (run.empty() ? "" : " ") + number(last_x) + "," + number(last_y);
            ++run_points;
        }
        // Without this a run that reaches the newest slot would not be drawn.
        end_run();
    }
    const std::string top_text =
        (spec.name.empty() ? "" : spec.name + ": ") +
        (largest > 0 ? "max " + (spec.format ? spec.format(largest) : plain_format(largest))
                     : std::string("none"));
    out += "<text x=\"2\" y=\"9\" font-size=\"9\">" + svg_escape(top_text) + "</text>";
    out += "<text x=\"2\" y=\"" + std::to_string(height - 2) + "\" font-size=\"9\">" + svg_escape(spec.span) +
           "</text><text x=\"" + std::to_string(width - 2) + "\" y=\"" + std::to_string(height - 2) +
           "\" font-size=\"9\" text-anchor=\"end\">now</text></svg>";
    return out;
}

}  // namespace nym::gw
