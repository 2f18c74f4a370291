// Texts that come from the other side of a call (the exception name, the
// fields of the library's last error) reach the terminal of whoever reads
// nymcall's standard error: control bytes in them are printed as \xNN, so a
// server cannot clear the screen, retitle the terminal or forge lines of the
// error block. Ordinary text prints byte for byte.
#include <ostream>

#include "caller_fixture.h"
#include "peer_bytes.h"

namespace {

// One script text, the text as it must appear in the error block.
struct PeerText {
    const char *name;
    std::string sent;     // the script's quoted text (C escapes)
    std::string printed;  // what the block shows
};

const PeerText kPeerTexts[] = {
    {"terminal_escapes", R"(\x1b[2J\x1b]0;pwned\x07)", R"(\x1B[2J\x1B]0;pwned\x07)"},
    {"line_breaks_cannot_forge_lines", R"(a\nkey     : forged\r\tb)", R"(a\x0Akey     : forged\x0D\x09b)"},
    {"delete_and_lowest_control", R"(\x01\x1f\x7f)", R"(\x01\x1F\x7F)"},
    {"ordinary_text_unchanged", R"(a b %s %d ~!\\x41)", R"(a b %s %d ~!\x41)"},
    {"bytes_from_0x80_unchanged", R"(\x80\xc3\xa9\xff)", "\x80\xc3\xa9\xff"},
};

void PrintTo(const PeerText &c, std::ostream *os) {
    *os << c.name;
}

class PeerTextTest : public CallerTest, public ::testing::WithParamInterface<PeerText> {};

// The exception name raised by the called function is the block's first line.
TEST_P(PeerTextTest, InExceptionName) {
    const PeerText &c = GetParam();
    for (const char *result : {"2", "3"}) {
        SCOPED_TRACE(result);
        const ProcessResult r =
            run({"-F", "FUNC"}, std::string("NymCallReceive result=") + result + " exception=\"" + c.sent +
                                    "\" key=\"NYM_ERROR_EXCEPTION\"\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, error_block(c.printed, "NYM_ERROR_EXCEPTION"));
    }
}

// Each of the four fields of the last error, the others ordinary.
TEST_P(PeerTextTest, InEachErrorField) {
    const PeerText &c = GetParam();
    const char *const fields[] = {"key", "status", "message", "internal"};
    for (int field = 0; field < 4; ++field) {
        SCOPED_TRACE(fields[field]);
        std::string words;
        std::string printed[4];
        for (int other = 0; other < 4; ++other) {
            const bool peer = other == field;
            words += std::string(" ") + fields[other] + "=\"" +
                     (peer ? c.sent : std::string("F") + fields[other]) + "\"";
            printed[other] = peer ? c.printed : std::string("F") + fields[other];
        }
        const ProcessResult r = run({"-F", "FUNC"}, "NymCallReceive result=1" + words + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, error_block("call/receive error", printed[0], printed[1], printed[2], printed[3]));
    }
}

// The text that the library hands its error handler.
TEST_P(PeerTextTest, InErrorHandlerText) {
    const PeerText &c = GetParam();
    const ProcessResult r = run({"-F", "FUNC"}, "NymCallReceive result=0 handler=\"" + c.sent + "\"\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, error_block(c.printed));
}

INSTANTIATE_TEST_SUITE_P(Caller, PeerTextTest, ::testing::ValuesIn(kPeerTexts), CaseName());

TEST_F(CallerTest, EveryControlByteIsEscaped) {
    const ProcessResult r = run(
        {"-F", "FUNC"}, "NymOpen result=0 message=\"" + as_sent(all_control_bytes()) + "\" status=\"ok\"\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_block("open", "", "ok", as_printed(all_control_bytes())));
}

// Fields full to their last byte with control bytes print four times as
// long, whole; nothing but the block's own line breaks is below 0x20.
TEST_F(CallerTest, FullFieldsOfControlBytesPrintWhole) {
    const std::string key(32, '\x1b'), status(127, '\x07'), message(255, '\x7f'), internal(127, '\x0a');
    const ProcessResult r = run({"-F", "FUNC"}, "NymOpen result=0 key=\"" + as_sent(key) + "\" status=\"" +
                                                    as_sent(status) + "\" message=\"" + as_sent(message) +
                                                    "\" internal=\"" + as_sent(internal) + "\"\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_block("open", as_printed(key), as_printed(status), as_printed(message),
                                 as_printed(internal)));
    std::size_t line_breaks = 0;
    for (char byte : r.err) {
        if (byte == '\n') ++line_breaks;
        EXPECT_FALSE(byte != '\n' && (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f));
    }
    EXPECT_EQ(line_breaks, 6u);
}

}  // namespace
