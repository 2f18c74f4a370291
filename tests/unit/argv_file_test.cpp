// The argument-file format: decoding untrusted bytes and encoding vectors.
#include "argv_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace {

using nym::decode_argv_file;
using nym::encode_argv_file;
using Args = std::vector<std::string>;
using namespace std::string_literals;

// One row serves both directions, so bytes has to be exactly what the encoder writes, not just
// something the decoder accepts.
struct GoodFile {
    const char *name;
    std::string bytes;
    Args arguments;
};

// A file is a fixed first line, a line with the argument count, then per argument its length in
// bytes, a colon, the bytes and a line break. The length alone ends an argument, so it may hold
// the separators themselves: after "5:" the bytes a, line feed, colon, carriage return and line
// feed are one argument.
const std::vector<GoodFile> kGoodFiles = {
    {"no arguments", "nym-argv 1\n0\n", {}},
    {"plain words", "nym-argv 1\n2\n2:-u\n4:USER\n", {"-u", "USER"}},
    {"blanks kept", "nym-argv 1\n1\n7: a  b  \n", {" a  b  "}},
    {"empty arguments", "nym-argv 1\n3\n0:\n1:x\n0:\n", {"", "x", ""}},
    {"line breaks and colons inside", "nym-argv 1\n1\n5:a\n:\r\n\n", {"a\n:\r\n"}},
    {"high bytes and controls", "nym-argv 1\n1\n4:\xff\xe4\x01\x7f\n", {"\xff\xe4\x01\x7f"}},
    {"length with many digits", "nym-argv 1\n1\n10:0123456789\n", {"0123456789"}},
};

class GoodArgvFile : public testing::TestWithParam<GoodFile> {};

TEST_P(GoodArgvFile, DecodesAndEncodesBackToTheSameBytes) {
    const GoodFile &c = GetParam();
    const nym::DecodedArgvFile decoded = decode_argv_file(c.bytes);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.arguments, c.arguments);
    const std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
    std::string encoded;
    EXPECT_EQ(encode_argv_file(views, encoded), "");
    EXPECT_EQ(encoded, c.bytes);
}

// Row names become test names through case_name, so names that differ only in punctuation, such as
// "a-b" and "a b", would clash.
INSTANTIATE_TEST_SUITE_P(Cases, GoodArgvFile, testing::ValuesIn(kGoodFiles), CaseName());

struct BadFile {
    const char *name;
    std::string bytes;
    std::string error;
};

// Stands before kBadFiles because globals of one file are initialised in order, and the rows copy
// it.
const std::string kHead = "nym-argv 1\n";

// Some rows pin the order of checks. The one over the length limit ends right after the colon, yet
// expects the limit and not "cut short". The oversized one passes the limit by the length of kHead
// and has no valid count, yet expects the size error. The s suffix keeps the bytes after \0, where
// a plain literal would end at "3:a".
const std::vector<BadFile> kBadFiles = {
    {"empty file", "", "not an argument file (bad first line)"},
    {"other version", "nym-argv 2\n0\n", "not an argument file (bad first line)"},
    {"header with carriage return", "nym-argv 1\r\n0\n", "not an argument file (bad first line)"},
    {"header only", kHead, "bad argument count"},
    {"empty count", kHead + "\n", "bad argument count"},
    {"count with sign", kHead + "+1\n1:a\n", "bad argument count"},
    {"count with leading zero", kHead + "01\n1:a\n", "bad argument count"},
    {"count without line break", kHead + "1", "bad argument count"},
    {"count with too many digits", kHead + "1234567890\n", "bad argument count"},
    {"count over the limit", kHead + std::to_string(nym::kMaxArgvFileArguments + 1) + "\n",
     "more arguments than the limit"},
    {"length missing", kHead + "1\n:a\n", "argument 1: bad length"},
    {"length not a number", kHead + "1\nx:a\n", "argument 1: bad length"},
    {"length negative", kHead + "1\n-1:a\n", "argument 1: bad length"},
    {"length with leading zero", kHead + "1\n01:a\n", "argument 1: bad length"},
    {"length without colon", kHead + "1\n1 a\n", "argument 1: bad length"},
    {"length over the limit", kHead + "1\n" + std::to_string(nym::kMaxArgvFileArgumentBytes + 1) + ":",
     "argument 1: longer than the limit"},
    {"argument cut short", kHead + "1\n5:ab\n", "argument 1: cut short"},
    {"argument with NUL", kHead + "1\n3:a\0b\n"s, "argument 1: holds a NUL byte"},
    {"argument without line break", kHead + "1\n2:abX", "argument 1: no line break after it"},
    {"file ends before the line break", kHead + "1\n2:ab", "argument 1: no line break after it"},
    {"fewer arguments than counted", kHead + "2\n1:a\n", "argument 2: bad length"},
    {"bytes after the last argument", kHead + "1\n1:a\n1:b\n", "bytes after the last argument"},
    {"larger than the limit", kHead + std::string(nym::kMaxArgvFileBytes, 'x'), "larger than the limit"},
};

class BadArgvFile : public testing::TestWithParam<BadFile> {};

TEST_P(BadArgvFile, IsRefusedWithItsReason) {
    const nym::DecodedArgvFile decoded = decode_argv_file(GetParam().bytes);
    EXPECT_EQ(decoded.error, GetParam().error);
    // Holds even when the fault follows a good argument, as with bytes after the last one.
    EXPECT_TRUE(decoded.arguments.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadArgvFile, testing::ValuesIn(kBadFiles), CaseName());

TEST(ArgvFileFormat, EveryShorterPrefixOfAValidFileIsRefused) {
    std::string every_byte;
    // NUL is left out because the encoder refuses it; the rest puts line feeds, colons and digits
    // inside an argument.
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::vector<std::string_view> arguments{"-u", "", every_byte, "a b"};
    std::string encoded;
    ASSERT_EQ(encode_argv_file(arguments, encoded), "");
    EXPECT_EQ(decode_argv_file(encoded).arguments, (Args{"-u", "", every_byte, "a b"}));
    // Runs from the empty file to one byte short of the whole, so even a missing final line break
    // must be noticed.
    for (std::size_t length = 0; length < encoded.size(); ++length) {
        const nym::DecodedArgvFile cut = decode_argv_file(std::string_view(encoded).substr(0, length));
        ASSERT_NE(cut.error, "") << "accepted after " << length << " bytes";
        ASSERT_TRUE(cut.arguments.empty());
    }
}

TEST(ArgvFileFormat, ArgumentsAtTheLimitsAreAccepted) {
    const std::string longest(nym::kMaxArgvFileArgumentBytes, 'a');
    std::string encoded;
    const std::vector<std::string_view> one{longest};
    ASSERT_EQ(encode_argv_file(one, encoded), "");
    EXPECT_EQ(decode_argv_file(encoded).arguments, Args{longest});

    // One-byte arguments take four bytes each, "1:x" and a line break, so the count reaches its
    // limit before the total size does.
    const std::vector<std::string_view> many(nym::kMaxArgvFileArguments, "x");
    ASSERT_EQ(encode_argv_file(many, encoded), "");
    EXPECT_EQ(decode_argv_file(encoded).arguments.size(), nym::kMaxArgvFileArguments);
}

TEST(ArgvFileFormat, EncoderRefusesWhatTheDecoderWouldRefuse) {
    std::string encoded;
    const std::string too_long(nym::kMaxArgvFileArgumentBytes + 1, 'a');
    const std::vector<std::string_view> long_one{"ok", too_long};
    EXPECT_EQ(encode_argv_file(long_one, encoded), "argument 2: longer than the limit");

    const std::vector<std::string_view> too_many(nym::kMaxArgvFileArguments + 1, "x");
    EXPECT_EQ(encode_argv_file(too_many, encoded), "more arguments than the limit");

    // The explicit length 3 keeps the bytes after the NUL, which would otherwise end the string at
    // "a".
    const std::string with_nul("a\0b", 3);
    const std::vector<std::string_view> nul{with_nul};
    EXPECT_EQ(encode_argv_file(nul, encoded), "argument 1: holds a NUL byte");

    // Each argument fits, the whole does not.
    const std::string big(nym::kMaxArgvFileArgumentBytes, 'b');
    // Division rounds down, so one more copy passes the limit: for 100 and 30 it gives 3 + 1 = 4
    // copies, 120 bytes.
    const std::vector<std::string_view> too_big(nym::kMaxArgvFileBytes / big.size() + 1, big);
    EXPECT_EQ(encode_argv_file(too_big, encoded), "larger than the limit");
}

}  // namespace
