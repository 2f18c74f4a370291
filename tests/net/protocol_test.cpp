/*
 * Pins down the wire format from both ends: writers and encoders build frames, FrameDecoder takes
 * them apart, and the payload readers turn payloads back into structs that must match what went
 * in. Valid frames often go through only_frame, while damaged ones are laid out by hand with
 * put32, put_text and frame_bytes, because the writers refuse such fields. Writers append to the
 * buffer they are given, so a test clears it or takes a fresh one before decoding a single frame.
 * Expected failures compare the exact reason text, so rewording a message in the protocol code
 * fails tests here.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nym::proto {
namespace {

// The view owns nothing, so b must outlive it and must not be resized while it is in use.
ByteView view(const Bytes &b) {
    return ByteView(b.data(), b.size());
}

// Decodes exactly one frame from a buffer and checks nothing is left over.
FrameResult only_frame(const Bytes &b) {
    // The checks below are EXPECTs because a fatal ASSERT cannot be used in a function that
    // returns a value. A failed decode is therefore still returned, and the caller carries on with
    // it.
    const FrameResult r = FrameDecoder().decode(b.data(), b.size());
    EXPECT_EQ(r.state, DecodeState::complete) << r.reason;
    EXPECT_EQ(r.used, b.size());
    return r;
}

// Puts a correct header on whatever payload it gets, without the checks the writers make, so a
// broken payload reaches its reader in a well-formed frame.
Bytes frame_bytes(FrameType type, const Bytes &payload, std::uint8_t flags = 0) {
    const auto h = encode_header(type, static_cast<std::uint32_t>(payload.size()), flags);
    Bytes b(h.begin(), h.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Appends the low byte first: 0x01020304 becomes 4, 3, 2, 1.
void put32(Bytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Text travels as a 32-bit byte count followed by the bytes, with no terminator. "F" takes five
// bytes: 1, 0, 0, 0, 'F'.
void put_text(Bytes &b, std::string_view s) {
    put32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

TEST(Preamble, GoodBadAndPartial) {
    const auto good = encode_preamble(0x0003);
    const PreambleResult r = check_preamble(good.data(), good.size());
    EXPECT_EQ(r.state, PreambleState::complete);
    EXPECT_EQ(r.version, kVersion);
    EXPECT_EQ(r.features, 0x0003);

    // Each proper prefix, the empty one included, must ask for more bytes and not be judged bad.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_EQ(check_preamble(good.data(), n).state, PreambleState::need_more) << n;
    }
    // A stranger fails on its first byte, without waiting for eight.
    const std::uint8_t http[] = {'G'};
    EXPECT_EQ(check_preamble(http, 1).state, PreambleState::bad_magic);
    // Three bytes are enough to refuse a near miss; the check compares as much of the magic as has
    // arrived.
    const std::uint8_t near[] = {'N', 'Y', 'X'};
    EXPECT_EQ(check_preamble(near, 3).state, PreambleState::bad_magic);

    auto other = good;
    // Byte 4 holds the version. The magic before it stays good, so the result is bad_version, and
    // the version found is still reported to the caller.
    other[4] = 2;
    const PreambleResult v = check_preamble(other.data(), other.size());
    EXPECT_EQ(v.state, PreambleState::bad_version);
    EXPECT_EQ(v.version, 2);
}

TEST(Header, LittleEndianLayout) {
    const auto h = encode_header(FrameType::call, 0x01020304, 0);
    // The payload size fills the first four bytes, low byte first, and the type follows in byte 4,
    // where a call is 8. The remaining bytes are zero because no flags are set.
    const std::array<std::uint8_t, 8> expected = {4, 3, 2, 1, 8, 0, 0, 0};
    EXPECT_EQ(h, expected);
}

TEST(RoundTrip, CallWithBinaryValuesAndTables) {
    // The length is given because the constructor would otherwise stop at the zero byte and keep
    // only "a". The value covers a zero byte, a byte above 127 and a line break.
    const std::string binary("a\0\xff\n b", 6);
    // Also covers the emptiest entries that are allowed: a parameter with neither name nor value,
    // and a table with no lines. A table's width may not be 0, so the empty table has width 1.
    CallHead call{"ZQEL_WRITE_FILE",
                  {{"FILE", 0, "/srv/in/data.txt"}, {"", 0, ""}, {"BIN", 0, binary}},
                  {{"FILEDATA", 0, 80, 3}, {"EMPTY", 0, 1, 0}}};
    Bytes b;
    ASSERT_TRUE(write_call(b, call));
    const FrameResult f = only_frame(b);
    EXPECT_EQ(f.header.type, FrameType::call);

    CallHead got;
    ASSERT_TRUE(read_call(f.payload, got));
    EXPECT_EQ(got.function, call.function);
    ASSERT_EQ(got.parameters.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got.parameters[i].name, call.parameters[i].name);
        EXPECT_EQ(got.parameters[i].value, call.parameters[i].value);
    }
    ASSERT_EQ(got.tables.size(), 2u);
    EXPECT_EQ(got.tables[0].name, "FILEDATA");
    EXPECT_EQ(got.tables[0].width, 80u);
    EXPECT_EQ(got.tables[0].lines, 3u);
    EXPECT_EQ(got.tables[1].lines, 0u);
}

TEST(RoundTrip, ReplyAndEveryOutcome) {
    // The line count sits exactly on its limit, which must still be accepted.
    ReplyHead reply{{{"RESULT", 0, "x"}}, {{"T", 0, 8, kMaxTableLines}}};
    Bytes b;
    ASSERT_TRUE(write_reply(b, reply));
    ReplyHead got;
    ASSERT_TRUE(read_reply(only_frame(b).payload, got));
    ASSERT_EQ(got.tables.size(), 1u);
    EXPECT_EQ(got.tables[0].lines, kMaxTableLines);
    EXPECT_EQ(got.parameters.at(0).value, "x");

    // A message of exactly kMaxMessageBytes must pass; the writer test further down shows that one
    // byte more is refused.
    const std::string longest(kMaxMessageBytes, 'm');
    // The ends differ in which of key and message are empty, so a reader that mixed up the two
    // texts or needed both would be caught.
    const ReplyEnd ends[] = {{Outcome::ok, "", ""},
                             {Outcome::exception, "NOT_FOUND", ""},
                             {Outcome::system_exception, "FUNCTION_NOT_FOUND", "no such function"},
                             {Outcome::failure, "NYM_ERROR_X", "it failed"},
                             {Outcome::abort, "", longest}};
    for (const ReplyEnd &end : ends) {
        // A fresh buffer for each end, since a second frame appended to the first would break the
        // check in only_frame that nothing is left over.
        Bytes e;
        ASSERT_TRUE(write_reply_end(e, end));
        ReplyEnd r;
        ASSERT_TRUE(read_reply_end(only_frame(e).payload, r));
        EXPECT_EQ(r.outcome, end.outcome);
        EXPECT_EQ(r.key, end.key);
        EXPECT_EQ(r.message, end.message);
    }
}

TEST(RoundTrip, HandshakeFrames) {
    Bytes b;
    ASSERT_TRUE(write_register(b, "ZQEL_FILER"));
    std::string_view id;
    ASSERT_TRUE(read_program_id(only_frame(b).payload, id));
    // id is only a string_view, so it has to be compared before the buffer is cleared and reused.
    EXPECT_EQ(id, "ZQEL_FILER");

    b.clear();
    ASSERT_TRUE(write_logon(b, {"000", "ZOL*", "secret", "E"}));
    Logon l;
    ASSERT_TRUE(read_logon(only_frame(b).payload, l));
    EXPECT_EQ(l.client, "000");
    EXPECT_EQ(l.user, "ZOL*");
    EXPECT_EQ(l.password, "secret");
    EXPECT_EQ(l.language, "E");

    // CREDENTIALS carries a LOGON's fields under its own type.
    b.clear();
    ASSERT_TRUE(write_credentials(b, {"000", "ZOL*", "secret", "E"}));
    const FrameResult credentials = only_frame(b);
    // The payload alone does not tell the two frames apart, because read_logon accepts both. Only
    // the type in the header does.
    EXPECT_EQ(credentials.header.type, FrameType::credentials);
    Logon c;
    ASSERT_TRUE(read_logon(credentials.payload, c));
    EXPECT_EQ(c.user, "ZOL*");
    EXPECT_EQ(c.password, "secret");

    b.clear();
    ASSERT_TRUE(write_empty(b, FrameType::logon_wanted));
    EXPECT_EQ(only_frame(b).header.type, FrameType::logon_wanted);
    EXPECT_TRUE(read_empty(only_frame(b).payload));

    // Both types share one payload layout, a key and a message, and are read by the same
    // read_refusal.
    for (FrameType t : {FrameType::refused, FrameType::error}) {
        b.clear();
        ASSERT_TRUE(write_refusal(b, t, {"NYM_ERROR_NOT_REGISTERED", "program X is not registered"}));
        const FrameResult f = only_frame(b);
        EXPECT_EQ(f.header.type, t);
        Refusal r;
        ASSERT_TRUE(read_refusal(f.payload, r));
        EXPECT_EQ(r.message, "program X is not registered");
    }
    // These frames are a bare header of eight bytes. OPENED and SESSION may also carry codecs, but
    // an empty payload is valid for them too.
    for (FrameType t : {FrameType::registered, FrameType::opened, FrameType::session, FrameType::call_end,
                        FrameType::ping, FrameType::pong}) {
        b.clear();
        ASSERT_TRUE(write_empty(b, t));
        EXPECT_EQ(b.size(), kHeaderSize);
        EXPECT_TRUE(read_empty(only_frame(b).payload));
    }
    // The writers check the type they are given: a CALL cannot be sent empty, and an OPEN cannot
    // carry a refusal.
    EXPECT_FALSE(write_empty(b, FrameType::call));
    EXPECT_FALSE(write_refusal(b, FrameType::open, {}));
}

// The top bit of a table's type is the unchanged marker; the type itself
// travels in the other 31 bits.
TEST(RoundTrip, UnchangedMarkerInTableType) {
    Bytes b;
    // Both tables have type 7 and differ only in the marker bit, so the checks show that the bit
    // neither leaks into the masked type nor turns up on the other table.
    ASSERT_TRUE(write_reply(b, {{}, {{"A", 7 | kTableUnchangedBit, 8, 3}, {"B", 7, 8, 3}}}));
    ReplyHead got;
    ASSERT_TRUE(read_reply(only_frame(b).payload, got));
    ASSERT_EQ(got.tables.size(), 2u);
    EXPECT_TRUE(got.tables[0].unchanged());
    EXPECT_EQ(got.tables[0].type & kTableTypeMask, 7u);
    EXPECT_FALSE(got.tables[1].unchanged());
    EXPECT_EQ(got.tables[1].type, 7u);
}

TEST(RoundTrip, TableDataGatheredHeadMatchesWrittenFrame) {
    const Bytes lines = {'a', 'b', 'c', 0, 0xff, '\n'};
    Bytes written;
    ASSERT_TRUE(write_table_data(written, 7, view(lines)));
    // The head takes the size of the lines alone and accounts for the index itself. Six bytes of
    // lines make a payload of 10 with the four-byte index, and a frame of 18 with the header.
    const auto head = encode_table_data_head(7, static_cast<std::uint32_t>(lines.size()));
    Bytes gathered(head.begin(), head.end());
    gathered.insert(gathered.end(), lines.begin(), lines.end());
    // Sending the head and then the lines from their own memory must give the same bytes as
    // copying them into one buffer, or the receiver could tell the two ways apart.
    EXPECT_EQ(gathered, written);

    TableChunk c;
    ASSERT_TRUE(read_table_data(only_frame(written).payload, c));
    EXPECT_EQ(c.index, 7u);
    EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.end()), lines);
}

TEST(Writers, FieldOverItsLimitLeavesBufferUnchanged) {
    const std::string long_name(kMaxNameBytes + 1, 'n');
    // The buffer starts with content, as it would with earlier frames waiting in it. A writer that
    // cleared everything on failure would be caught as well as one that left half a frame behind.
    Bytes b = {1, 2, 3};
    const Bytes before = b;
    EXPECT_STREQ(write_register(b, long_name).reason(), "name too long");
    EXPECT_STREQ(write_register(b, "").reason(), "empty program ID");
    EXPECT_STREQ(write_call(b, {"", {}, {}}).reason(), "empty function name");
    EXPECT_STREQ(write_call(b, {"F", {}, {{"T", 0, 0, 1}}}).reason(), "bad table width");
    // The value alone is as long as a whole payload may be, so the function name and the counts
    // around it push the frame over the limit.
    const std::string huge_value(kMaxFramePayload, 'v');
    EXPECT_STREQ(write_call(b, {"F", {{"V", 0, huge_value}}, {}}).reason(), "frame too long");
    const std::string long_message(kMaxMessageBytes + 1, 'm');
    EXPECT_STREQ(write_reply_end(b, {Outcome::abort, "", long_message}).reason(), "message too long");
    EXPECT_STREQ(write_table_data(b, 0, {}).reason(), "empty table chunk");
    // One comparison at the end covers all the failed writes above, since none of them may leave a
    // trace.
    EXPECT_EQ(b, before);
}

// One case per kind of damage: the decoder or the payload reader must say
// exactly what is wrong.
TEST(Damage, EachKindIsReportedWithItsReason) {
    Bytes good_call;
    ASSERT_TRUE(write_call(good_call, {"F", {{"P", 0, "v"}}, {{"T", 0, 4, 2}}}));
    // The header is cut off so that the payload can be changed and framed again with a length that
    // fits it. Otherwise the decoder would wait for bytes or leave some over, and the reader would
    // never see the damage.
    Bytes good_call_payload(good_call.begin() + kHeaderSize, good_call.end());

    Bytes trailing = good_call_payload;
    trailing.push_back(0);
    Bytes short_payload(good_call_payload.begin(), good_call_payload.end() - 1);
    // Two different faults in a count: 0xffffffff is over the limit for entries whatever follows,
    // while the 100 below is within it but has no bytes left behind it to hold the entries.
    Bytes huge_count;
    put_text(huge_count, "F");
    put32(huge_count, 0xffffffff);
    Bytes count_past_end;
    put_text(count_past_end, "F");
    put32(count_past_end, 100);
    // Announces 50 bytes of text and supplies one.
    Bytes text_past_end;
    put32(text_past_end, 50);
    text_past_end.push_back('F');
    // No text follows the length, yet the expected reason is "name too long", so the reader must
    // check the limit on names before it checks what the payload still holds.
    Bytes long_name;
    put32(long_name, kMaxNameBytes + 1);
    // A function F with no parameters and one table T of width 0. It is built by hand because
    // write_call refuses such a table.
    Bytes zero_width;
    put_text(zero_width, "F");
    put32(zero_width, 0);
    put32(zero_width, 1);
    put_text(zero_width, "T");
    put32(zero_width, 0);
    put32(zero_width, 0);
    put32(zero_width, 1);
    put32(zero_width, 0);
    // An outcome is a single byte. The empty key and message after it are well formed, which
    // leaves the 9 as the only fault.
    Bytes bad_outcome = {9};
    put_text(bad_outcome, "");
    put_text(bad_outcome, "");

    struct Case {
        const char *what;
        // Selects the payload reader in the switch below; for damaged headers it is not used,
        // since the decoder stops them first.
        FrameType type;
        Bytes frame;
        const char *reason;
    };
    Bytes reserved = frame_bytes(FrameType::ping, {});
    reserved[7] = 1;
    Bytes type0 = frame_bytes(FrameType::ping, {});
    type0[4] = 0;
    Bytes type99 = frame_bytes(FrameType::ping, {});
    type99[4] = 99;
    // Only the header is built. The decoder has to refuse the length at once, and not ask for the
    // payload and buffer it.
    const auto oversized_header = encode_header(FrameType::call, kMaxFramePayload + 1);
    const Bytes oversized(oversized_header.begin(), oversized_header.end());
    const Case cases[] = {
        {"unknown type 0", FrameType::ping, type0, "unknown frame type"},
        {"unknown type 99", FrameType::ping, type99, "unknown frame type"},
        {"flags set", FrameType::ping, frame_bytes(FrameType::ping, {}, 1), "bad frame flags"},
        {"reserved bytes set", FrameType::ping, reserved, "bad frame header"},
        {"oversized length", FrameType::call, oversized, "frame too long"},
        {"trailing bytes", FrameType::call, frame_bytes(FrameType::call, trailing),
         "trailing bytes in payload"},
        {"short payload", FrameType::call, frame_bytes(FrameType::call, short_payload), "short payload"},
        {"count over limit", FrameType::call, frame_bytes(FrameType::call, huge_count), "too many entries"},
        {"count past end", FrameType::call, frame_bytes(FrameType::call, count_past_end),
         "length past end of payload"},
        {"text past end", FrameType::call, frame_bytes(FrameType::call, text_past_end),
         "length past end of payload"},
        {"name too long", FrameType::call, frame_bytes(FrameType::call, long_name), "name too long"},
        {"zero width", FrameType::call, frame_bytes(FrameType::call, zero_width), "bad table width"},
        {"unknown outcome", FrameType::reply_end, frame_bytes(FrameType::reply_end, bad_outcome),
         "unknown outcome"},
        {"empty chunk", FrameType::table_data, frame_bytes(FrameType::table_data, {0, 0, 0, 0}),
         "empty table chunk"},
        {"payload on empty frame", FrameType::pong, frame_bytes(FrameType::pong, {0}),
         "trailing bytes in payload"},
        {"empty program ID", FrameType::open, frame_bytes(FrameType::open, {0, 0, 0, 0}), "empty program ID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const FrameResult f = FrameDecoder().decode(c.frame.data(), c.frame.size());
        // Damage in the header ends the case here with the decoder's own reason. Damage in the
        // payload passes the decoder, which looks no further than the frame's bounds, and is left
        // to the reader.
        if (f.state == DecodeState::bad) {
            EXPECT_STREQ(f.reason, c.reason);
            continue;
        }
        // A case that needs more bytes is neither bad nor complete and stops the test, so no
        // reader runs on a payload that is not there.
        ASSERT_EQ(f.state, DecodeState::complete);
        Status s;
        CallHead call;
        ReplyEnd end;
        TableChunk chunk;
        std::string_view id;
        switch (c.type) {
            case FrameType::call:
                s = read_call(f.payload, call);
                break;
            case FrameType::reply_end:
                s = read_reply_end(f.payload, end);
                break;
            case FrameType::table_data:
                s = read_table_data(f.payload, chunk);
                break;
            case FrameType::open:
                s = read_program_id(f.payload, id);
                break;
            // The types that are left carry no payload, so even one byte is too much.
            default:
                s = read_empty(f.payload);
                break;
        }
        EXPECT_STREQ(s.reason(), c.reason);
    }
}

TEST(Decoder, LowerConfiguredLimitAndAllowedFlags) {
    const auto h = encode_header(FrameType::table_data, 1000, 1);
    // The limit is inclusive: a payload of 1000 bytes fails against 999 and passes against 1000.
    // The second argument is the mask of flags the decoder lets through.
    EXPECT_EQ(FrameDecoder(999, 1).decode_header(h.data(), h.size()).state, DecodeState::bad);
    // decode_header needs just the eight header bytes, so it is complete although none of the 1000
    // payload bytes exist.
    const HeaderResult ok = FrameDecoder(1000, 1).decode_header(h.data(), h.size());
    EXPECT_EQ(ok.state, DecodeState::complete);
    EXPECT_EQ(ok.header.payload_size, 1000u);
    EXPECT_EQ(ok.header.flags, 1);
}

// Codec flags: only codecs the session allows, one at a time, and only on
// TABLE_DATA (packed bytes) and CALL (how the reply's should be packed).
TEST(Decoder, CodecFlagsOnlyWhereAndAsAllowed) {
    struct Case {
        const char *what;
        FrameType type;
        std::uint8_t flags;
        // The codecs of the session as a bit mask; flags must hold at most one of them.
        std::uint8_t allowed;
        bool good;
    };
    // A flag has to pass several tests: a known codec, allowed by the session, alone, and on a
    // type that may carry it. The last case allows all eight bits, yet 0x04 is still refused, so a
    // wide mask does not make an unknown bit valid.
    const Case cases[] = {
        {"lz4 table data", FrameType::table_data, kCodecLz4, kAllCodecs, true},
        {"zstd table data", FrameType::table_data, kCodecZstd, kAllCodecs, true},
        {"zstd on CALL", FrameType::call, kCodecZstd, kAllCodecs, true},
        {"codec not of the session", FrameType::table_data, kCodecZstd, kCodecLz4, false},
        {"no codecs negotiated", FrameType::call, kCodecLz4, 0, false},
        {"two codecs at once", FrameType::table_data, kAllCodecs, kAllCodecs, false},
        {"codec on REPLY", FrameType::reply, kCodecLz4, kAllCodecs, false},
        {"codec on PING", FrameType::ping, kCodecLz4, kAllCodecs, false},
        {"unknown bit", FrameType::table_data, 0x04, 0xff, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = encode_header(c.type, 10, c.flags);
        const HeaderResult r = FrameDecoder(kMaxFramePayload, c.allowed).decode_header(h.data(), h.size());
        if (c.good) {
            EXPECT_EQ(r.state, DecodeState::complete);
            EXPECT_EQ(r.header.flags, c.flags);
        } else {
            EXPECT_EQ(r.state, DecodeState::bad);
            EXPECT_STREQ(r.reason, "bad frame flags");
        }
    }
}

// OPENED and SESSION carry the session's codecs, or nothing for a peer
// that offered none; CALL carries the reply's codec in its flags.
TEST(RoundTrip, CodecsInOpenedSessionAndCall) {
    for (FrameType t : {FrameType::opened, FrameType::session}) {
        Bytes b;
        ASSERT_TRUE(write_codecs(b, t, kCodecZstd));
        const FrameResult f = only_frame(b);
        EXPECT_EQ(f.header.type, t);
        std::uint8_t codecs = 0;
        ASSERT_TRUE(read_codecs(f.payload, codecs));
        EXPECT_EQ(codecs, kCodecZstd);
    }
    // Starts at 9 so that the 0 expected from an empty payload must have been written by
    // read_codecs.
    std::uint8_t codecs = 9;
    EXPECT_TRUE(read_codecs({}, codecs));
    EXPECT_EQ(codecs, 0);
    // Unlike frame flags, unknown bits in an offer are dropped and not refused: from 0xf3 only the
    // known codecs remain.
    const Bytes unknown_bits = {0xf3, 0};
    ASSERT_TRUE(read_codecs(unknown_bits, codecs));
    EXPECT_EQ(codecs, kAllCodecs);
    // The payload is either empty or exactly two bytes, so one byte is too short and three are too
    // long.
    EXPECT_STREQ(read_codecs(Bytes{1}, codecs).reason(), "short payload");
    EXPECT_STREQ(read_codecs(Bytes{1, 0, 0}, codecs).reason(), "trailing bytes in payload");

    Bytes call;
    ASSERT_TRUE(write_call(call, {"F", {}, {}}, kCodecLz4));
    // The decoder must allow the codec, or the flag on the CALL would make the header bad before
    // the payload is read.
    const FrameResult f = FrameDecoder(kMaxFramePayload, kAllCodecs).decode(call.data(), call.size());
    ASSERT_EQ(f.state, DecodeState::complete);
    EXPECT_EQ(f.header.flags, kCodecLz4);
    CallHead head;
    EXPECT_TRUE(read_call(f.payload, head));
    EXPECT_EQ(head.function, "F");
}

TEST(RoundTrip, PackedTableDataHeadAndItsFaults) {
    // Not real compressed data. read_packed_data only separates index, unpacked size and packed
    // bytes, so any bytes will do and 4000 is taken as announced.
    const Bytes packed = {1, 2, 3, 4, 5};
    const auto head = encode_packed_data_head(kCodecZstd, 3, 4000, static_cast<std::uint32_t>(packed.size()));
    Bytes frame(head.begin(), head.end());
    frame.insert(frame.end(), packed.begin(), packed.end());
    const FrameResult f = FrameDecoder(kMaxFramePayload, kAllCodecs).decode(frame.data(), frame.size());
    ASSERT_EQ(f.state, DecodeState::complete);
    EXPECT_EQ(f.header.type, FrameType::table_data);
    EXPECT_EQ(f.header.flags, kCodecZstd);
    PackedChunk chunk;
    ASSERT_TRUE(read_packed_data(f.payload, chunk));
    EXPECT_EQ(chunk.index, 3u);
    EXPECT_EQ(chunk.unpacked_size, 4000u);
    EXPECT_EQ(Bytes(chunk.packed.begin(), chunk.packed.end()), packed);

    // Builds a payload without a header, because read_packed_data is called directly. The packed
    // part is filler, appended after the eight bytes of index and size.
    const auto payload = [](std::uint32_t index, std::uint32_t size, std::size_t packed_bytes) {
        Bytes p;
        put32(p, index);
        put32(p, size);
        p.resize(p.size() + packed_bytes, 7);
        return p;
    };
    struct Case {
        const char *what;
        Bytes payload;
        const char *reason;
    };
    // The first case has a whole index but only two of the four size bytes. In the others both
    // numbers are present and the value or the missing data is at fault.
    const Case cases[] = {
        {"no unpacked size", Bytes{0, 0, 0, 0, 1, 2}, "short payload"},
        {"unpacked size 0", payload(0, 0, 3), "bad unpacked size"},
        {"unpacked size over the limit", payload(0, kMaxUnpackedChunk + 1, 3), "bad unpacked size"},
        {"no packed bytes", payload(0, 100, 0), "empty table chunk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(read_packed_data(c.payload, chunk).reason(), c.reason);
    }
    // The largest allowed size passes with a single packed byte, as nothing is unpacked here. The
    // payload is a temporary, so chunk must not be read after this line.
    EXPECT_TRUE(read_packed_data(payload(0, kMaxUnpackedChunk, 1), chunk));
}

// Decodes a stream of frames the way a connection does: bytes arrive in
// pieces, complete frames are taken off the front.
std::vector<std::pair<FrameType, Bytes>> decode_in_pieces(const Bytes &stream, std::size_t first_piece) {
    std::vector<std::pair<FrameType, Bytes>> frames;
    Bytes pending;
    std::size_t fed = 0;
    while (fed < stream.size()) {
        // The first piece has the chosen size and the rest arrives byte by byte. first_piece must
        // be at least 1, since with 0 fed would stay 0 and the loop would never end.
        const std::size_t n = fed == 0 ? first_piece : 1;
        pending.insert(pending.end(), stream.begin() + fed,
                       stream.begin() + fed + std::min(n, stream.size() - fed));
        fed += std::min(n, stream.size() - fed);
        // One piece can complete several frames, so decoding repeats until the decoder asks for
        // more. An empty buffer also counts as needing more, which ends the loop after the last
        // frame.
        for (;;) {
            const FrameResult r = FrameDecoder().decode(pending.data(), pending.size());
            if (r.state != DecodeState::complete) {
                EXPECT_EQ(r.state, DecodeState::need_more);
                break;
            }
            // The payload is copied before the erase below, which moves the remaining bytes to the
            // front of the same buffer.
            frames.emplace_back(r.header.type, Bytes(r.payload.begin(), r.payload.end()));
            pending.erase(pending.begin(), pending.begin() + r.used);
        }
    }
    EXPECT_TRUE(pending.empty());
    return frames;
}

TEST(Decoder, FrameSplitAtEveryByteGivesTheSameFrames) {
    Bytes stream;
    ASSERT_TRUE(write_call(stream, {"F", {{"P", 0, "value"}}, {{"T", 0, 3, 2}}}));
    const Bytes lines = {'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_TRUE(write_table_data(stream, 0, view(lines)));
    ASSERT_TRUE(write_empty(stream, FrameType::call_end));

    // Feeding everything at once gives the reference that each split is compared with, by type and
    // by payload.
    const auto whole = decode_in_pieces(stream, stream.size());
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[2].first, FrameType::call_end);
    // Runs from 1 to one less than the stream's size, so the cut falls inside every header and
    // payload and also exactly between frames.
    for (std::size_t split = 1; split < stream.size(); ++split) {
        EXPECT_EQ(decode_in_pieces(stream, split), whole) << "split at " << split;
    }
}

TEST(Names, FrameTypesAndRelayDirections) {
    EXPECT_STREQ(frame_type_name(FrameType::table_data), "TABLE_DATA");
    EXPECT_STREQ(frame_type_name(FrameType::pong), "PONG");
    EXPECT_STREQ(frame_type_name(FrameType::credentials), "CREDENTIALS");
    // Numbers that name no frame type must still give a printable string, since a type byte from
    // the network can hold any value.
    EXPECT_STREQ(frame_type_name(static_cast<FrameType>(18)), "UNKNOWN");
    EXPECT_STREQ(frame_type_name(static_cast<FrameType>(200)), "UNKNOWN");
    // Relaying depends on the sender as well as the type: a REPLY_END is not passed on from a
    // caller, nor is a registration from a server.
    EXPECT_TRUE(relayed_from(Peer::caller, FrameType::call));
    EXPECT_TRUE(relayed_from(Peer::server, FrameType::table_data));
    EXPECT_FALSE(relayed_from(Peer::caller, FrameType::reply_end));
    EXPECT_FALSE(relayed_from(Peer::server, FrameType::register_program));
}

}  // namespace
}  // namespace nym::proto
