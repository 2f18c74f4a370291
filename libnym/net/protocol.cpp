/*
 * Encodes and decodes the wire format: a preamble, then frames of a fixed header and a payload,
 * integers with the low byte first. The write functions append one frame to a buffer through
 * PayloadWriter, or leave the buffer as it was and return the fault. On the way in, FrameDecoder
 * checks the header and cuts out the payload, and the read function for that type takes it apart
 * with PayloadReader. What is read consists largely of views into the payload, which must outlive
 * them. TableTally keeps count of table bytes against the announced sizes.
 */
#include "protocol.h"

#include <cstring>

namespace nym::proto {
namespace {

// Low byte first: 0x1234 is stored as 34 12.
void put_u16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Shifting byte by byte makes the result independent of the host's byte order and of the alignment
// of p.
void put_u32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t *p) {
    std::uint32_t v = 0;
    // Starts at the top byte and shifts it up: 04 03 02 01 gives 0x01020304.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Builds one frame at the end of a buffer; the header's length is filled in
// by finish(). Any field over its limit poisons the writer, and finish()
// then takes the partial frame off again.
class PayloadWriter {
public:
    // Leaves room for the header and remembers its place as an offset, because out may move its
    // storage as it grows. Frames already in out stay untouched.
    PayloadWriter(Bytes &out, FrameType type, std::uint8_t flags = 0)
        : out_(out), start_(out.size()), type_(type), flags_(flags) {
        out_.resize(start_ + kHeaderSize);
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) {
        const std::size_t at = out_.size();
        out_.resize(at + 4);
        put_u32(out_.data() + at, v);
    }
    // Low half first, the order in which PayloadReader::u64 takes the halves.
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    // The limit is checked before anything is written, so an overlong text adds no bytes. The
    // caller may go on writing; finish() reports the fault.
    void text(std::string_view s, std::size_t limit, const char *too_long) {
        if (s.size() > limit) return poison(too_long);
        u32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Keeps the first reason; later ones are often only its consequences.
    void poison(const char *reason) {
        if (status_.ok()) status_ = Status::fail(reason);
    }
    // Must be the last call on the writer. The payload length is whatever was appended after the
    // header's place, so nothing else may append to the buffer in the meantime.
    Status finish() {
        const std::size_t payload = out_.size() - start_ - kHeaderSize;
        if (status_.ok() && payload > kMaxFramePayload) status_ = Status::fail("frame too long");
        if (!status_.ok()) {
            // Back to the length found by the constructor: earlier frames in the buffer survive a
            // failed one.
            out_.resize(start_);
            return status_;
        }
        const auto head = encode_header(type_, static_cast<std::uint32_t>(payload), flags_);
        std::memcpy(out_.data() + start_, head.data(), head.size());
        return status_;
    }

private:
    Bytes &out_;
    std::size_t start_;
    FrameType type_;
    std::uint8_t flags_;
    Status status_;
};

// Reads fields from the front of a payload. The first failure sticks; later
// reads give zero values, so a reader checks once at the end.
class PayloadReader {
public:
    explicit PayloadReader(ByteView payload) : p_(payload) {}

    std::uint8_t u8() {
        if (!take(1, "short payload")) return 0;
        // take() has already moved pos_ past the field, so the field lies just behind it.
        return p_[pos_ - 1];
    }
    std::uint32_t u32() {
        if (!take(4, "short payload")) return 0;
        return get_u32(p_.data() + pos_ - 4);
    }
    std::uint64_t u64() {
        // Read in a statement of its own: within one expression the order of the two u32() calls
        // would not be fixed.
        const std::uint64_t low = u32();
        return low | (std::uint64_t{u32()} << 32);
    }
    // The text is a view into the payload. A length over the limit is reported as such even if the
    // payload is also too short for it.
    std::string_view text(std::size_t limit, const char *too_long) {
        const std::uint32_t n = u32();
        if (n > limit) {
            fail(too_long);
            return {};
        }
        if (!take(n, "length past end of payload")) return {};
        return {reinterpret_cast<const char *>(p_.data() + pos_ - n), n};
    }
    // Moves to the end, so finish() finds no trailing bytes; after an earlier failure it gives an
    // empty view.
    ByteView rest() {
        ByteView r = p_.subspan(status_.ok() ? pos_ : p_.size());
        pos_ = p_.size();
        return r;
    }
    // A count of entries of at least min_entry bytes each: checked against
    // the bytes left before anybody reserves room for them.
    std::size_t count(std::size_t min_entry) {
        const std::uint32_t n = u32();
        if (n > kMaxListEntries)
            fail("too many entries");
        else if (status_.ok() && n > left() / min_entry)
            fail("length past end of payload");
        return status_.ok() ? n : 0;
    }
    // A list: its count (as count() checks it), then each entry as
    // read_one reads it. out holds exactly the entries read.
    template <typename Entry, typename ReadOne>
    void list(std::size_t min_entry, std::vector<Entry> &out, ReadOne read_one) {
        out.clear();
        const std::size_t n = count(min_entry);
        out.reserve(n);
        // A failure inside an entry does not end the loop: the remaining entries are read as zero
        // values. Their number is bounded by count(), and the list means something only if
        // finish() succeeds.
        for (std::size_t i = 0; i < n; ++i) out.push_back(read_one());
    }
    void fail(const char *reason) {
        if (status_.ok()) status_ = Status::fail(reason);
    }
    // Bytes left over are a fault, so a payload must have exactly the fields its reader asks for.
    Status finish() {
        if (status_.ok() && pos_ != p_.size()) fail("trailing bytes in payload");
        return status_;
    }

private:
    std::size_t left() const { return p_.size() - pos_; }
    // Compares with the bytes left instead of adding n to pos_, which keeps a huge n from wrapping
    // round. On failure pos_ stays where it is.
    bool take(std::size_t n, const char *reason) {
        if (!status_.ok()) return false;
        if (n > left()) {
            fail(reason);
            return false;
        }
        pos_ += n;
        return true;
    }

    ByteView p_;
    std::size_t pos_ = 0;
    Status status_;
};

// Smallest encodings, used to bound entry counts before reserving.
constexpr std::size_t kMinParameterBytes = 4 + 4 + 4;
// Name length, type, width and the 64-bit line count make 20 bytes, so 45 bytes left allow a count
// of at most two headers.
constexpr std::size_t kMinTableHeaderBytes = 4 + 4 + 4 + 8;

// Parameters first, then tables, each list behind its count. read_lists expects the same order and
// fields, so the two must change together.
void write_lists(PayloadWriter &w, const std::vector<Parameter> &parameters,
                 const std::vector<TableHeader> &tables) {
    if (parameters.size() > kMaxListEntries || tables.size() > kMaxListEntries) {
        return w.poison("too many entries");
    }
    w.u32(static_cast<std::uint32_t>(parameters.size()));
    for (const Parameter &p : parameters) {
        w.text(p.name, kMaxNameBytes, "name too long");
        w.u32(p.type);
        // Only a bound for the single value; the sum of all fields is checked in finish().
        w.text(p.value, kMaxFramePayload, "value too long");
    }
    w.u32(static_cast<std::uint32_t>(tables.size()));
    for (const TableHeader &t : tables) {
        // The same limits as in read_lists, so a header that could not be read is not sent.
        if (t.width == 0 || t.width > kMaxTableWidth) w.poison("bad table width");
        if (t.lines > kMaxTableLines) w.poison("too many table lines");
        w.text(t.name, kMaxNameBytes, "name too long");
        w.u32(t.type);
        w.u32(t.width);
        w.u64(t.lines);
    }
}

void read_lists(PayloadReader &r, std::vector<Parameter> &parameters, std::vector<TableHeader> &tables) {
    r.list(kMinParameterBytes, parameters, [&r] {
        Parameter p;
        p.name = r.text(kMaxNameBytes, "name too long");
        p.type = r.u32();
        p.value = r.text(kMaxFramePayload, "value too long");
        return p;
    });
    r.list(kMinTableHeaderBytes, tables, [&r] {
        TableHeader t;
        t.name = r.text(kMaxNameBytes, "name too long");
        t.type = r.u32();
        t.width = r.u32();
        t.lines = r.u64();
        // After a short read the width is 0 and this test fails as well, but the reader keeps the
        // earlier reason.
        if (t.width == 0 || t.width > kMaxTableWidth) r.fail("bad table width");
        if (t.lines > kMaxTableLines) r.fail("too many table lines");
        return t;
    });
}

bool is_refusal_type(FrameType t) {
    return t == FrameType::refused || t == FrameType::error;
}

// The types write_empty accepts; anything not listed is refused there.
bool is_empty_type(FrameType t) {
    switch (t) {
        case FrameType::registered:
        case FrameType::opened:
        case FrameType::session:
        case FrameType::call_end:
        case FrameType::ping:
        case FrameType::pong:
        case FrameType::logon_wanted:
            return true;
        default:
            return false;
    }
}

}  // namespace

const char *frame_type_name(FrameType type) {
    // Indexed by the type's number, so the names must stay in the order of the FrameType values,
    // with the name for unknown numbers at 0.
    static constexpr const char *kNames[] = {
        "UNKNOWN",   "REGISTER", "REGISTERED", "REFUSED",    "OPEN",         "LOGON",
        "OPENED",    "SESSION",  "CALL",       "TABLE_DATA", "CALL_END",     "REPLY",
        "REPLY_END", "ERROR",    "PING",       "PONG",       "LOGON_WANTED", "CREDENTIALS",
    };
    const auto i = static_cast<std::uint8_t>(type);
    return i <= kLastFrameType ? kNames[i] : kNames[0];
}

// Table data may come from both sides. Otherwise the caller sends the call frames, and any other
// peer the reply frames.
bool relayed_from(Peer peer, FrameType type) {
    if (type == FrameType::table_data) return true;
    if (peer == Peer::caller) return type == FrameType::call || type == FrameType::call_end;
    return type == FrameType::reply || type == FrameType::reply_end;
}

// Expects a single codec bit; 0 or several bits together give "off".
const char *codec_name(std::uint8_t codec) {
    switch (codec) {
        case kCodecLz4:
            return "lz4";
        case kCodecZstd:
            return "zstd";
        default:
            return "off";
    }
}

// The magic comes first, the version at byte 4 and the features at byte 6, where check_preamble
// reads them.
std::array<std::uint8_t, kPreambleSize> encode_preamble(std::uint16_t features) {
    std::array<std::uint8_t, kPreambleSize> p{};
    std::memcpy(p.data(), kMagic.data(), kMagic.size());
    put_u16(p.data() + 4, kVersion);
    put_u16(p.data() + 6, features);
    return p;
}

PreambleResult check_preamble(const std::uint8_t *data, std::size_t size) {
    // Returns before memcmp, since data may be null when nothing has arrived.
    if (size == 0) return {PreambleState::need_more};
    // Compares as much of the magic as is there, so a foreign peer is refused at its first wrong
    // byte instead of being waited for.
    const std::size_t magic_seen = size < kMagic.size() ? size : kMagic.size();
    if (std::memcmp(data, kMagic.data(), magic_seen) != 0) return {PreambleState::bad_magic};
    if (size < kPreambleSize) return {PreambleState::need_more};
    PreambleResult r{PreambleState::complete, get_u16(data + 4), get_u16(data + 6)};
    // The version and features stay filled in with bad_version, so the caller can still see what
    // the peer sent.
    if (r.version != kVersion) r.state = PreambleState::bad_version;
    return r;
}

// The size counts the payload without the header. Type and flags follow at bytes 4 and 5; bytes 6
// and 7 stay zero, as decode_header demands.
std::array<std::uint8_t, kHeaderSize> encode_header(FrameType type, std::uint32_t payload_size,
                                                    std::uint8_t flags) {
    std::array<std::uint8_t, kHeaderSize> h{};
    put_u32(h.data(), payload_size);
    h[4] = static_cast<std::uint8_t>(type);
    h[5] = flags;
    return h;
}

// Needs only the header's bytes, so a caller can judge a frame before its payload has arrived.
HeaderResult FrameDecoder::decode_header(const std::uint8_t *data, std::size_t size) const {
    if (size < kHeaderSize) return {DecodeState::need_more};
    HeaderResult r{DecodeState::complete, {static_cast<FrameType>(data[4]), data[5], get_u32(data)}};
    const auto bad = [&r](const char *reason) {
        r.state = DecodeState::bad;
        r.reason = reason;
        return r;
    };
    // The type was cast unchecked above; this test makes a complete result hold a known type.
    if (data[4] == 0 || data[4] > kLastFrameType) return bad("unknown frame type");
    // A flag names the codec of a TABLE_DATA frame, or on CALL the codec of
    // the reply's table data: one codec of the session's, on those two only.
    const std::uint8_t flags = data[5];
    // The first part refuses bits outside the allowed codecs, the second more than one bit: 3 & 2
    // is 2 and fails, 2 & 1 is 0 and passes. No flag at all passes both.
    if ((flags & ~(allowed_flags_ & kAllCodecs)) != 0 || (flags & (flags - 1)) != 0)
        return bad("bad frame flags");
    if (flags != 0 && data[4] != static_cast<std::uint8_t>(FrameType::table_data) &&
        data[4] != static_cast<std::uint8_t>(FrameType::call))
        return bad("bad frame flags");
    if (get_u16(data + 6) != 0) return bad("bad frame header");
    // Refused from the header alone, before anybody waits for or stores such a payload.
    if (r.header.payload_size > max_payload_) return bad("frame too long");
    return r;
}

// The payload is a view into data. Once complete, used is the length of the whole frame, by which
// the caller moves on; until then it is 0.
FrameResult FrameDecoder::decode(const std::uint8_t *data, std::size_t size) const {
    const HeaderResult h = decode_header(data, size);
    FrameResult r{h.state, h.header, {}, 0, h.reason};
    if (h.state != DecodeState::complete) return r;
    const std::size_t total = kHeaderSize + h.header.payload_size;
    // The header stays filled in, so the caller can tell from payload_size how much is still to
    // come.
    if (size < total) {
        r.state = DecodeState::need_more;
        return r;
    }
    r.payload = ByteView(data + kHeaderSize, h.header.payload_size);
    r.used = total;
    return r;
}

Status write_register(Bytes &out, std::string_view program_id) {
    PayloadWriter w(out, FrameType::register_program);
    // Poisoning does not stop the writing; finish() takes the bytes off again.
    if (program_id.empty()) w.poison("empty program ID");
    w.text(program_id, kMaxNameBytes, "name too long");
    return w.finish();
}

Status write_open(Bytes &out, std::string_view program_id) {
    PayloadWriter w(out, FrameType::open);
    if (program_id.empty()) w.poison("empty program ID");
    w.text(program_id, kMaxNameBytes, "name too long");
    return w.finish();
}

namespace {

// LOGON and CREDENTIALS share this layout, and read_logon reads the fields in the same order.
Status write_logon_fields(Bytes &out, FrameType type, const Logon &logon) {
    PayloadWriter w(out, type);
    w.text(logon.client, kMaxNameBytes, "name too long");
    w.text(logon.user, kMaxNameBytes, "name too long");
    w.text(logon.password, kMaxNameBytes, "password too long");
    w.text(logon.language, kMaxNameBytes, "name too long");
    return w.finish();
}

}  // namespace

Status write_logon(Bytes &out, const Logon &logon) {
    return write_logon_fields(out, FrameType::logon, logon);
}

Status write_credentials(Bytes &out, const Logon &logon) {
    return write_logon_fields(out, FrameType::credentials, logon);
}

Status write_refusal(Bytes &out, FrameType type, const Refusal &refusal) {
    // Tested before a writer exists, so out is not touched for a wrong type.
    if (!is_refusal_type(type)) return Status::fail("not a refusal frame");
    PayloadWriter w(out, type);
    w.text(refusal.key, kMaxNameBytes, "name too long");
    w.text(refusal.message, kMaxMessageBytes, "message too long");
    return w.finish();
}

Status write_empty(Bytes &out, FrameType type) {
    if (!is_empty_type(type)) return Status::fail("not an empty frame");
    PayloadWriter w(out, type);
    return w.finish();
}

Status write_call(Bytes &out, const CallHead &call, std::uint8_t reply_codec) {
    // The codec travels in the header's flags, not in the payload; decode_header lets a flag
    // through on CALL for this.
    PayloadWriter w(out, FrameType::call, reply_codec);
    if (call.function.empty()) w.poison("empty function name");
    w.text(call.function, kMaxNameBytes, "name too long");
    write_lists(w, call.parameters, call.tables);
    return w.finish();
}

Status write_reply(Bytes &out, const ReplyHead &reply) {
    PayloadWriter w(out, FrameType::reply);
    write_lists(w, reply.parameters, reply.tables);
    return w.finish();
}

Status write_reply_end(Bytes &out, const ReplyEnd &end) {
    PayloadWriter w(out, FrameType::reply_end);
    // One byte ahead of the texts; read_reply_end checks it against kLastOutcome.
    w.u8(static_cast<std::uint8_t>(end.outcome));
    w.text(end.key, kMaxNameBytes, "name too long");
    w.text(end.message, kMaxMessageBytes, "message too long");
    return w.finish();
}

// Copies the bytes into the frame. encode_table_data_head builds only the front part, for bytes
// that are sent from where they lie.
Status write_table_data(Bytes &out, std::uint32_t index, ByteView bytes) {
    PayloadWriter w(out, FrameType::table_data);
    if (bytes.empty()) w.poison("empty table chunk");
    w.u32(index);
    w.raw(bytes);
    return w.finish();
}

// Exactly byte_count bytes of table data must follow. The payload also counts the 4 bytes of the
// index: 100 bytes of lines make a payload of 104. Empty chunks and the frame limit are not
// checked here.
std::array<std::uint8_t, kTableDataHeadSize> encode_table_data_head(std::uint32_t index,
                                                                    std::uint32_t byte_count) {
    std::array<std::uint8_t, kTableDataHeadSize> h{};
    const auto header = encode_header(FrameType::table_data, byte_count + 4);
    std::memcpy(h.data(), header.data(), header.size());
    put_u32(h.data() + kHeaderSize, index);
    return h;
}

Status write_codecs(Bytes &out, FrameType type, std::uint8_t codecs) {
    PayloadWriter w(out, type);
    w.u8(codecs);
    // read_codecs expects this second byte but ignores its value.
    w.u8(0);
    return w.finish();
}

// Six payload bytes: the codecs, a zero and the frame limit, whose range read_pairing checks
// again.
Status write_pairing(Bytes &out, FrameType type, std::uint8_t codecs, std::uint32_t max_payload) {
    PayloadWriter w(out, type);
    if (max_payload < kMinFramePayload || max_payload > kMaxFramePayload) w.poison("bad frame limit");
    w.u8(codecs);
    w.u8(0);
    w.u32(max_payload);
    return w.finish();
}

std::size_t table_chunk_bytes(std::uint32_t max_payload) {
    // A packed frame's payload has 8 bytes of its own before the lines (a
    // plain one 4); the packed bytes are never more than the chunk.
    constexpr std::size_t kOwnFields = kPackedDataHeadSize - kHeaderSize;
    // Gives 1 and not 0, so a loop that advances by this size still gets on.
    if (max_payload <= kOwnFields) return 1;
    // A limit of 1000 leaves 992 bytes for lines, unless kTableChunkBytes is smaller.
    const std::size_t room = max_payload - kOwnFields;
    return room < kTableChunkBytes ? room : kTableChunkBytes;
}

// Rounds down to whole lines: width 80 and 1000 bytes give 12 lines, 960 bytes. A line wider than
// the chunk has to be split, so the full chunk size is used. The width must not be 0, as it is a
// divisor.
std::size_t line_chunk_bytes(std::size_t width, std::size_t chunk_bytes) {
    return width <= chunk_bytes ? chunk_bytes / width * width : chunk_bytes;
}

// The order of these calls gives the tables their indexes, so it must be the order of the headers
// in the call or reply.
void TableTally::add_table(std::uint32_t width, std::uint64_t lines) {
    // Both factors are below 2^32: the product fits into 64 bits.
    counts_.push_back({std::uint64_t{width} * lines, 0});
}

TableTally::Fault TableTally::take(std::uint32_t index, std::size_t bytes) {
    if (index >= counts_.size()) return Fault::no_such_table;
    Count &count = counts_[index];
    // received never exceeds expected, so the subtraction cannot wrap. With 240 bytes expected and
    // 160 received, 80 more are taken and 81 are refused; a refused chunk is not counted.
    if (bytes > count.expected - count.received) return Fault::too_many_bytes;
    count.received += bytes;
    return Fault::none;
}

// Gives the number of tables when all are complete. A table of no lines is complete from the
// start.
std::size_t TableTally::first_incomplete() const {
    std::size_t index = 0;
    while (index < counts_.size() && counts_[index].received == counts_[index].expected) ++index;
    return index;
}

// The payload counts the index and the unpacked size, 8 bytes, besides the packed bytes that
// follow: 500 packed bytes give 508. The codec goes into the flags, where Unpacker::read finds it.
std::array<std::uint8_t, kPackedDataHeadSize> encode_packed_data_head(std::uint8_t codec, std::uint32_t index,
                                                                      std::uint32_t unpacked_size,
                                                                      std::uint32_t packed_size) {
    std::array<std::uint8_t, kPackedDataHeadSize> h{};
    const auto header = encode_header(FrameType::table_data, packed_size + 8, codec);
    std::memcpy(h.data(), header.data(), header.size());
    put_u32(h.data() + kHeaderSize, index);
    put_u32(h.data() + kHeaderSize + 4, unpacked_size);
    return h;
}

// Reads the payloads of both write_register and write_open, which have the same layout.
Status read_program_id(ByteView payload, std::string_view &program_id) {
    PayloadReader r(payload);
    program_id = r.text(kMaxNameBytes, "name too long");
    // Also true after a failed read, but then the first reason stands.
    if (program_id.empty()) r.fail("empty program ID");
    return r.finish();
}

Status read_logon(ByteView payload, Logon &logon) {
    PayloadReader r(payload);
    logon.client = r.text(kMaxNameBytes, "name too long");
    logon.user = r.text(kMaxNameBytes, "name too long");
    logon.password = r.text(kMaxNameBytes, "password too long");
    logon.language = r.text(kMaxNameBytes, "name too long");
    return r.finish();
}

Status read_refusal(ByteView payload, Refusal &refusal) {
    PayloadReader r(payload);
    refusal.key = r.text(kMaxNameBytes, "name too long");
    refusal.message = r.text(kMaxMessageBytes, "message too long");
    return r.finish();
}

Status read_empty(ByteView payload) {
    PayloadReader r(payload);
    return r.finish();
}

// Function name, parameters and tables view the payload, so call is usable only as long as the
// frame's bytes are.
Status read_call(ByteView payload, CallHead &call) {
    PayloadReader r(payload);
    call.function = r.text(kMaxNameBytes, "name too long");
    if (call.function.empty()) r.fail("empty function name");
    read_lists(r, call.parameters, call.tables);
    return r.finish();
}

Status read_reply(ByteView payload, ReplyHead &reply) {
    PayloadReader r(payload);
    read_lists(r, reply.parameters, reply.tables);
    return r.finish();
}

Status read_reply_end(ByteView payload, ReplyEnd &end) {
    PayloadReader r(payload);
    const std::uint8_t outcome = r.u8();
    end.key = r.text(kMaxNameBytes, "name too long");
    end.message = r.text(kMaxMessageBytes, "message too long");
    if (outcome > kLastOutcome) r.fail("unknown outcome");
    // An unknown number is stored as 0, so end.outcome stays within the known values even though
    // the read fails.
    end.outcome = static_cast<Outcome>(outcome <= kLastOutcome ? outcome : 0);
    return r.finish();
}

Status read_table_data(ByteView payload, TableChunk &chunk) {
    PayloadReader r(payload);
    chunk.index = r.u32();
    // Everything behind the index is table data; its length comes from the frame alone.
    chunk.bytes = r.rest();
    if (chunk.bytes.empty()) r.fail("empty table chunk");
    return r.finish();
}

Status read_packed_data(ByteView payload, PackedChunk &chunk) {
    PayloadReader r(payload);
    chunk.index = r.u32();
    chunk.unpacked_size = r.u32();
    chunk.packed = r.rest();
    // Bounds the size the peer announces before Unpacker::read reserves a buffer of it.
    if (chunk.unpacked_size == 0 || chunk.unpacked_size > kMaxUnpackedChunk) r.fail("bad unpacked size");
    if (chunk.packed.empty()) r.fail("empty table chunk");
    return r.finish();
}

Status read_codecs(ByteView payload, std::uint8_t &codecs) {
    codecs = 0;
    // An empty payload is valid and means no codecs, so a frame made by write_empty can be read
    // here.
    if (payload.empty()) return {};
    PayloadReader r(payload);
    // Bits this side does not know are dropped, not refused.
    codecs = r.u8() & kAllCodecs;
    r.u8();
    return r.finish();
}

Status read_pairing(ByteView payload, Pairing &pairing) {
    // Without a frame limit in the payload, max_payload keeps the default set here.
    pairing = Pairing{};
    if (payload.empty()) return {};
    PayloadReader r(payload);
    pairing.codecs = r.u8() & kAllCodecs;
    r.u8();
    // Three lengths are accepted: 0, 2 and 6 bytes. With 3 to 5 the u32 below comes up short, and
    // more than 6 leaves trailing bytes.
    if (payload.size() > 2) {
        pairing.max_payload = r.u32();
        // finish() goes first, so the range is judged only when the limit was really read.
        if (r.finish() && (pairing.max_payload < kMinFramePayload || pairing.max_payload > kMaxFramePayload))
            r.fail("bad frame limit");
    }
    return r.finish();
}

}  // namespace nym::proto
