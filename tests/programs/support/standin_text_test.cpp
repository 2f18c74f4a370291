// The stand-in's quoted texts: every byte survives quote() and unquote(),
// and malformed texts are refused with a reason.
#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace {

using nym::standin::quote;
using nym::standin::quote_or_null;
using nym::standin::unquote;

TEST(StandinText, EveryByteSurvivesARoundTrip) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string quoted = quote(all);
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned they fail the upper one. Either way an unescaped high byte is caught.
    for (char c : quoted) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "unescaped byte " << int(c);
    std::size_t pos = 0;
    std::string back;
    // The added " rest" checks that reading stops at the closing quote and leaves pos just behind
    // it, so a caller can go on parsing from there.
    EXPECT_EQ(unquote(quoted + " rest", pos, back), "");
    EXPECT_EQ(back, all);
    EXPECT_EQ(pos, quoted.size());
}

// The escape \0 takes no further digits, so a NUL followed by "1" is written \01. In C++ that
// spelling would be a single octal byte, hence the split literal and the explicit length of 2.
TEST(StandinText, QuotedForms) {
    const struct {
        std::string bytes;
        const char *quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain text ~", R"("plain text ~")"},
        {"\"\\", R"("\"\\")"},
        {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
        {std::string("\0"
                     "1",
                     2),
         R"("\01")"},
        {"\x01\x1f\x7f\x80\xe4\xff", R"("\x01\x1f\x7f\x80\xe4\xff")"},
    };
    for (const auto &c : cases) EXPECT_EQ(quote(c.bytes), c.quoted);
    EXPECT_EQ(quote_or_null(nullptr), "null");
    EXPECT_EQ(quote_or_null("a\"b"), R"("a\"b")");
}

TEST(StandinText, UnquoteReadsEitherHexCaseAndStopsAtTheClosingQuote) {
    std::size_t pos = 2;
    std::string out;
    EXPECT_EQ(unquote(R"(x "\xAb\xcD\01" y)", pos, out), "");
    EXPECT_EQ(out, std::string("\xab\xcd\0"
                               "1",
                               4));
    // The opening quote is at index 2, the two hex escapes fill 3 to 10, \0 is at 11 and 12, "1"
    // at 13 and the closing quote at 14, so pos ends at 15.
    EXPECT_EQ(pos, 15u);
}

// An escaped quote does not close the text, so a quote, a backslash and a quote count as
// unterminated. When a text breaks off inside \x4, the missing digit is reported rather than the
// missing end.
TEST(StandinText, MalformedTextsAreRefused) {
    const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"abc", "a quoted text must start with \""},
        {"", "a quoted text must start with \""},
        {"\"abc", "unterminated text"},
        {"\"abc\\", "unterminated text"},
        {"\"\\\"", "unterminated text"},
        {"\"\\q\"", "unknown escape \\q"},
        {"\"\\x\"", "\\x needs two hex digits"},
        {"\"\\x4\"", "\\x needs two hex digits"},
        {"\"\\xg0\"", "\\x needs two hex digits"},
        {"\"\\x4", "\\x needs two hex digits"},
    };
    for (const auto &c : cases) {
        std::size_t pos = 0;
        std::string out;
        EXPECT_EQ(unquote(c.text, pos, out), c.reason) << c.text;
        // A refused text leaves pos where it was, so the caller still knows where the bad text
        // begins.
        EXPECT_EQ(pos, 0u) << c.text;
    }
}

}  // namespace
