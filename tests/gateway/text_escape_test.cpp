// The escapes of what the monitoring port shows: untrusted bytes must never
// end a JSON string, open an HTML tag or break a Prometheus label.
#include "text_escape.h"

#include <gtest/gtest.h>

namespace nym::gw {
namespace {

TEST(TextEscape, EscapesWhatWouldBreakOut) {
    const struct {
        std::string in;
        const char *json;
        const char *html;
        const char *label;
    } cases[] = {
        {"PLAIN_ID-1", "PLAIN_ID-1", "PLAIN_ID-1", "PLAIN_ID-1"},
        {"a\"b\\c", "a\\\"b\\\\c", "a&quot;b\\c", "a\\\"b\\\\c"},
        {"<script>&'", "<script>&'", "&lt;script&gt;&amp;&#39;", "<script>&'"},
        {std::string("\n\t\x01\x7f", 4), "\\u000a\\u0009\\u0001\\u007f", "&#10;&#9;&#1;&#127;",
         "\\n%09%01%7f"},
        {std::string("\xc3\xa9\xff\0", 4), "\\u00c3\\u00a9\\u00ff\\u0000", "&#195;&#169;&#255;&#0;",
         "%c3%a9%ff%00"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_escape(c.in), c.json) << c.in;
        EXPECT_EQ(html_escape(c.in), c.html) << c.in;
        EXPECT_EQ(label_escape(c.in), c.label) << c.in;
    }
}

}  // namespace
}  // namespace nym::gw
