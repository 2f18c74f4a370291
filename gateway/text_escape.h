// Text made safe for a JSON string (without its quotes), for HTML text or
// an attribute value, and for a Prometheus label value (without its quotes).
// Untrusted bytes go in; every byte that is not printable ASCII comes out
// escaped: in JSON as \u00XX, in HTML as &#N;, in a label as %XX (a label
// value must be UTF-8, and these bytes need not be).
#pragma once

#include <string>
#include <string_view>

namespace nym::gw {

std::string json_escape(std::string_view text);
std::string html_escape(std::string_view text);
std::string label_escape(std::string_view text);

}  // namespace nym::gw
