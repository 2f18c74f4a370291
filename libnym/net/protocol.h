// The wire protocol between the library and the gateway: bytes only, no
// sockets and no tables. docs/protocol.md describes the format; this module
// encodes it and checks every byte that comes in.
//
// Contracts
// - Readers never trust a length: each is checked against what is left of
//   the payload and against its named maximum before it is used, and a
//   payload with bytes left over is bad. A reader that fails says why in a
//   short fixed text (Status::reason), suitable for a last error or a log.
// - Texts and byte runs that readers give are views into the payload they
//   read; they stay valid while those bytes do.
// - Writers append one complete frame (header and payload) to a buffer and
//   leave the buffer as it was when a field is over its limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol_keys.h"

namespace nym::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- Limits -------------------------------------------------------------

inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'N', 'Y', 'M', 0x1a};
inline constexpr std::size_t kPreambleSize = 8;
inline constexpr std::size_t kHeaderSize = 8;
// Largest payload of one frame. The gateway may be configured lower, down
// to kMinFramePayload, and tells a peer that asks (kFeatureFrameLimit).
inline constexpr std::uint32_t kMaxFramePayload = std::uint32_t{1} << 20;
inline constexpr std::uint32_t kMinFramePayload = 4096;
// Names: program IDs, function, parameter, table and exception names, keys,
// client, user, language. Also the bound of a password.
inline constexpr std::size_t kMaxNameBytes = 255;
// Failure, abort and error messages.
inline constexpr std::size_t kMaxMessageBytes = 4096;
// Parameters or tables in one call or reply.
inline constexpr std::size_t kMaxListEntries = 4096;
// How many bytes of table lines a sender puts into one TABLE_DATA frame.
inline constexpr std::size_t kTableChunkBytes = std::size_t{256} << 10;
// Widest table line (the width is a 32-bit signed integer at the C boundary).
inline constexpr std::uint32_t kMaxTableWidth = 0x7fffffff;
// Most lines of one table (line numbers are 32-bit signed integers).
inline constexpr std::uint64_t kMaxTableLines = 0x7fffffff;

// ---- Compression of table data -------------------------------------------

// Codecs for table data, each one bit. The same bit names the codec in the
// preamble's features (this side can take table data packed with it), in
// the codecs of OPENED and SESSION (the session's two ends both can), and in
// frame flags (this TABLE_DATA is packed with it; on CALL: pack the reply's
// table data with it).
inline constexpr std::uint8_t kCodecLz4 = 0x01;
inline constexpr std::uint8_t kCodecZstd = 0x02;
inline constexpr std::uint8_t kAllCodecs = kCodecLz4 | kCodecZstd;
// "lz4", "zstd"; "off" for anything else (0).
const char *codec_name(std::uint8_t codec);
// Most bytes one packed TABLE_DATA frame may unpack to: a sender packs one
// chunk of lines (kTableChunkBytes), a receiver refuses more than this.
inline constexpr std::uint32_t kMaxUnpackedChunk = std::uint32_t{1} << 20;

// ---- Frame limit ----------------------------------------------------------

// Preamble feature bit: this side wants to be told the largest frame payload
// the other side accepts. The gateway then appends it to OPENED and SESSION.
inline constexpr std::uint16_t kFeatureFrameLimit = 0x8000;
// Preamble feature bit: this caller can prove a user with CREDENTIALS when
// the gateway answers its OPEN with LOGON_WANTED. A caller without it is
// refused where a user is needed, as before.
inline constexpr std::uint16_t kFeatureCredentials = 0x4000;
// Bytes of table lines one TABLE_DATA frame may carry when the receiver
// accepts payloads of at most max_payload bytes: kTableChunkBytes, or less
// so that the frame's own fields (8 bytes for a packed one) still fit.
std::size_t table_chunk_bytes(std::uint32_t max_payload);
// Bytes of lines one TABLE_DATA frame of a table of this width carries when
// a frame may carry chunk_bytes of lines: whole lines, as many as fit; only
// a line wider than chunk_bytes is cut. The last frame of a table carries
// what is left.
std::size_t line_chunk_bytes(std::size_t width, std::size_t chunk_bytes);

// ---- Counting received table data ----------------------------------------

// Counts the bytes each table of a CALL or REPLY list receives in TABLE_DATA
// against the width x lines its header announced. It holds one count per
// table and none of the bytes: where they go is the receiver's, which then
// grows with what arrives, never with what a header announces.
class TableTally {
public:
    enum class Fault { none, no_such_table, too_many_bytes };

    void clear() { counts_.clear(); }
    // The next table of the list, in order: width x lines bytes to come.
    void add_table(std::uint32_t width, std::uint64_t lines);
    // Counts a TABLE_DATA payload of bytes for table index of the list; a
    // fault leaves every count as it was.
    Fault take(std::uint32_t index, std::size_t bytes);
    std::size_t size() const { return counts_.size(); }
    std::uint64_t expected_bytes(std::size_t index) const { return counts_[index].expected; }
    std::uint64_t received_bytes(std::size_t index) const { return counts_[index].received; }
    // The first table that has not received all its bytes yet; size() when
    // every table is complete.
    std::size_t first_incomplete() const;

private:
    struct Count {
        std::uint64_t expected = 0;
        std::uint64_t received = 0;
    };
    std::vector<Count> counts_;
};

// ---- Result of a check --------------------------------------------------

// Empty when all is well, otherwise a short fixed reason.
class Status {
public:
    constexpr Status() = default;
    static constexpr Status fail(const char *reason) { return Status(reason); }
    constexpr bool ok() const { return reason_ == nullptr; }
    constexpr explicit operator bool() const { return ok(); }
    constexpr const char *reason() const { return reason_ ? reason_ : ""; }

private:
    constexpr explicit Status(const char *reason) : reason_(reason) {}
    const char *reason_ = nullptr;
};

// ---- Frame types --------------------------------------------------------

enum class FrameType : std::uint8_t {
    register_program = 1,  // server -> gw: program ID
    registered = 2,        // gw -> server: empty
    refused = 3,           // gw -> caller/server: key, message; then close
    open = 4,              // caller -> gw: program ID
    logon = 5,             // caller -> gw: client, user, password, language
    opened = 6,            // gw -> caller: empty, or codecs [and frame limit]
    session = 7,           // gw -> server: a caller has been paired; as OPENED
    call = 8,              // caller -> server: function, parameters, table headers
    table_data = 9,        // either way: table index, bytes of lines
    call_end = 10,         // caller -> server: empty
    reply = 11,            // server -> caller: parameters, table headers
    reply_end = 12,        // server -> caller: outcome, key, message
    error = 13,            // gw -> either: key, message; then close
    ping = 14,             // either way: empty
    pong = 15,             // either way: empty
    logon_wanted = 16,     // gw -> caller, in answer to OPEN: empty; send CREDENTIALS
    credentials = 17,      // caller -> gw after LOGON_WANTED: as LOGON
};
inline constexpr std::uint8_t kLastFrameType = 17;

// Upper-case name for traces and logs ("CALL"), "UNKNOWN" for other values.
const char *frame_type_name(FrameType type);

// Who sent a frame that the gateway relays inside a session.
enum class Peer { caller, server };
// True for the frames that a paired peer may send through the gateway:
// CALL, TABLE_DATA, CALL_END from a caller; REPLY, TABLE_DATA, REPLY_END
// from a server.
bool relayed_from(Peer peer, FrameType type);

// ---- Preamble -----------------------------------------------------------

std::array<std::uint8_t, kPreambleSize> encode_preamble(std::uint16_t features = 0);

enum class PreambleState { complete, need_more, bad_magic, bad_version };
struct PreambleResult {
    PreambleState state;
    std::uint16_t version = 0;   // the peer's, once the magic matched
    std::uint16_t features = 0;  // the peer's feature bits
};
// Checks the first bytes from a peer. A wrong magic is reported as soon as
// the first differing byte is there, so a stranger fails at once.
PreambleResult check_preamble(const std::uint8_t *data, std::size_t size);

// ---- Frames -------------------------------------------------------------

struct FrameHeader {
    FrameType type;
    std::uint8_t flags;
    std::uint32_t payload_size;
};

std::array<std::uint8_t, kHeaderSize> encode_header(FrameType type, std::uint32_t payload_size,
                                                    std::uint8_t flags = 0);

enum class DecodeState { complete, need_more, bad };
struct HeaderResult {
    DecodeState state;
    FrameHeader header{};
    const char *reason = "";  // when bad
};
struct FrameResult {
    DecodeState state;
    FrameHeader header{};
    ByteView payload;         // when complete: view into the input
    std::size_t used = 0;     // when complete: header and payload
    const char *reason = "";  // when bad
};

// Answers complete / need more / bad for the bytes at the front of a
// buffer. It keeps no state: call it again with the same bytes and more.
class FrameDecoder {
public:
    explicit FrameDecoder(std::uint32_t max_payload = kMaxFramePayload, std::uint8_t allowed_flags = 0)
        : max_payload_(max_payload), allowed_flags_(allowed_flags) {}

    // Checks the header alone: a relay forwards the payload without holding it.
    HeaderResult decode_header(const std::uint8_t *data, std::size_t size) const;
    // Checks the header and waits for the whole payload.
    FrameResult decode(const std::uint8_t *data, std::size_t size) const;

    std::uint32_t max_payload() const { return max_payload_; }
    // The codec bits a peer may set from now on (the session's codecs).
    void allow_flags(std::uint8_t flags) { allowed_flags_ = flags; }
    std::uint8_t allowed_flags() const { return allowed_flags_; }

private:
    std::uint32_t max_payload_;
    std::uint8_t allowed_flags_;
};

// ---- Payloads -----------------------------------------------------------

struct Parameter {
    std::string_view name;
    std::uint32_t type = 0;
    std::string_view value;
};

// The top bit of a table's type on the wire is not part of the type: in a
// CALL it says that the caller keeps this table's lines and accepts it back
// as unchanged; in a REPLY that the table holds exactly the lines received
// for it, so no TABLE_DATA follows and the caller keeps what it sent.
inline constexpr std::uint32_t kTableUnchangedBit = 0x80000000u;
inline constexpr std::uint32_t kTableTypeMask = ~kTableUnchangedBit;

struct TableHeader {
    std::string_view name;
    std::uint32_t type = 0;   // the type, and kTableUnchangedBit
    std::uint32_t width = 0;  // 1 .. kMaxTableWidth
    std::uint64_t lines = 0;  // lines that follow in TABLE_DATA frames
    bool unchanged() const { return (type & kTableUnchangedBit) != 0; }
};

struct CallHead {
    std::string_view function;
    std::vector<Parameter> parameters;
    std::vector<TableHeader> tables;
};

struct ReplyHead {
    std::vector<Parameter> parameters;
    std::vector<TableHeader> tables;
};

// A run of table bytes; lines may be cut across chunks only when a single
// line is wider than a chunk.
struct TableChunk {
    std::uint32_t index = 0;  // position in the CALL's or REPLY's table list
    ByteView bytes;
};

// A run of table bytes packed with a codec (the frame's flag).
struct PackedChunk {
    std::uint32_t index = 0;
    std::uint32_t unpacked_size = 0;  // 1 .. kMaxUnpackedChunk
    ByteView packed;                  // at least 1 byte
};

enum class Outcome : std::uint8_t {
    ok = 0,
    exception = 1,         // key = exception name raised by the function
    system_exception = 2,  // key = name, e.g. kFunctionNotFound
    failure = 3,           // key, message
    abort = 4,             // message = the partner's abort text
};
inline constexpr std::uint8_t kLastOutcome = 4;

struct ReplyEnd {
    Outcome outcome = Outcome::ok;
    std::string_view key;
    std::string_view message;
};

// REFUSED and ERROR carry the same fields.
struct Refusal {
    std::string_view key;
    std::string_view message;
};

struct Logon {
    std::string_view client;
    std::string_view user;
    std::string_view password;
    std::string_view language;
};

// Writers: append one frame to out. Status says why nothing was appended.
Status write_register(Bytes &out, std::string_view program_id);
Status write_open(Bytes &out, std::string_view program_id);
Status write_logon(Bytes &out, const Logon &logon);
// CREDENTIALS: the fields of a LOGON, sent after LOGON_WANTED.
Status write_credentials(Bytes &out, const Logon &logon);
Status write_refusal(Bytes &out, FrameType type, const Refusal &refusal);  // REFUSED or ERROR
// REGISTERED, OPENED, SESSION, CALL_END, PING, PONG, LOGON_WANTED
Status write_empty(Bytes &out, FrameType type);
// reply_codec: 0, or the codec the reply's table data should be packed with.
Status write_call(Bytes &out, const CallHead &call, std::uint8_t reply_codec = 0);
Status write_reply(Bytes &out, const ReplyHead &reply);
Status write_reply_end(Bytes &out, const ReplyEnd &end);
Status write_table_data(Bytes &out, std::uint32_t index, ByteView bytes);

// The frame header and table index of a TABLE_DATA frame whose bytes the
// sender writes straight from table storage (gathered, no copy).
inline constexpr std::size_t kTableDataHeadSize = kHeaderSize + 4;
std::array<std::uint8_t, kTableDataHeadSize> encode_table_data_head(std::uint32_t index,
                                                                    std::uint32_t byte_count);

// OPENED and SESSION: the codecs both ends of the session can take. The
// gateway sends them only to a peer whose preamble named a codec; to any
// other the payload stays empty.
Status write_codecs(Bytes &out, FrameType type, std::uint8_t codecs);
// OPENED and SESSION for a peer whose preamble set kFeatureFrameLimit: the
// codecs, and the largest frame payload the gateway accepts
// (kMinFramePayload .. kMaxFramePayload).
Status write_pairing(Bytes &out, FrameType type, std::uint8_t codecs, std::uint32_t max_payload);

// The head of a packed TABLE_DATA frame (frame header with the codec's flag,
// table index, unpacked size), written in front of the packed bytes.
inline constexpr std::size_t kPackedDataHeadSize = kHeaderSize + 8;
std::array<std::uint8_t, kPackedDataHeadSize> encode_packed_data_head(std::uint8_t codec, std::uint32_t index,
                                                                      std::uint32_t unpacked_size,
                                                                      std::uint32_t packed_size);

// Readers: the payload of a frame of the named type.
Status read_program_id(ByteView payload, std::string_view &program_id);  // REGISTER, OPEN
Status read_logon(ByteView payload, Logon &logon);                       // LOGON, CREDENTIALS
Status read_refusal(ByteView payload, Refusal &refusal);                 // REFUSED, ERROR
Status read_empty(ByteView payload);
Status read_call(ByteView payload, CallHead &call);
Status read_reply(ByteView payload, ReplyHead &reply);
Status read_reply_end(ByteView payload, ReplyEnd &end);
Status read_table_data(ByteView payload, TableChunk &chunk);
// TABLE_DATA with a codec flag.
Status read_packed_data(ByteView payload, PackedChunk &chunk);
// OPENED, SESSION: empty (no codecs) or the codecs; unknown bits are dropped.
Status read_codecs(ByteView payload, std::uint8_t &codecs);
// OPENED, SESSION in any of their forms: empty, the codecs, or the codecs
// and the frame limit. max_payload is 0 when the frame carries none.
struct Pairing {
    std::uint8_t codecs = 0;
    std::uint32_t max_payload = 0;
};
Status read_pairing(ByteView payload, Pairing &pairing);

}  // namespace nym::proto
