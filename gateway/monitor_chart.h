// The status page's charts, drawn by the gateway as inline SVG (no script,
// nothing loaded from elsewhere): one value per time slot, the oldest
// first, as bars or as a line, with the largest value and the time span
// written beside it. The label comes from outside (a program ID) and is
// escaped; a value that is not a finite number is drawn as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nym::gw {

enum class ChartKind { bars, line };

struct ChartSpec {
    std::string label;  // what the chart shows, e.g. "calls per second of FILER"
    std::string name;   // written on it before the largest value, e.g. "calls/s"
    std::string span;   // the time of the first slot, e.g. "-60 min"
    ChartKind kind = ChartKind::bars;
    std::string (*format)(double value) = nullptr;  // the largest value's text; %g without
    int width = 300;
    int height = 80;
};

// values: one per slot, nullopt where there is none (before the start, or
// no call was answered).
std::string svg_chart(const ChartSpec &spec, const std::vector<std::optional<double>> &values);

// Text that goes into SVG (or any XML): bytes outside printable ASCII as
// \xNN, and <, >, &, quotes as entities, so that it stays well-formed XML
// whatever the bytes.
std::string svg_escape(std::string_view text);

}  // namespace nym::gw
