/*
 * Fuzz entry for the wire protocol: it treats the input as a stream of frames, splits it with the
 * decoder and hands each payload to the reader for its frame type. Table data goes through the
 * unpacker instead, so that compressed content is really expanded. Most readers only have to
 * survive the bytes; for table data and codec offers the accepted values are checked as well.
 */
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_targets.h"
#include "packing.h"
#include "protocol.h"

namespace {

using namespace nym::proto;

// Packed table data is unpacked for real: whatever the bytes, the result is
// exactly the announced size or a refusal.
void read_table_data_frame(const FrameResult &frame) {
    // Static, so one unpacker serves frame after frame and input after input, including after a
    // refusal.
    static nym::net::Unpacker unpacker;
    TableChunk chunk;
    // A refusal is a valid outcome, and a frame without flags has no packed head to compare with.
    if (!unpacker.read(frame, chunk) || frame.header.flags == 0) return;
    PackedChunk packed;
    nym::fuzz::check(read_packed_data(frame.payload, packed).ok(),
                     "an unpacked frame has a valid packed head");
    nym::fuzz::check(chunk.bytes.size() == packed.unpacked_size, "packed data unpacks to the announced size");
}

void read_payload(FrameType type, ByteView payload) {
    std::string_view id;
    Logon logon;
    Refusal refusal;
    CallHead call;
    ReplyHead reply;
    ReplyEnd end;
    TableChunk chunk;
    switch (type) {
        case FrameType::register_program:
        case FrameType::open:
            (void)read_program_id(payload, id);
            break;
        case FrameType::logon:
            (void)read_logon(payload, logon);
            break;
        case FrameType::refused:
        case FrameType::error:
            (void)read_refusal(payload, refusal);
            break;
        case FrameType::call:
            (void)read_call(payload, call);
            break;
        case FrameType::reply:
            (void)read_reply(payload, reply);
            break;
        case FrameType::reply_end:
            (void)read_reply_end(payload, end);
            break;
        case FrameType::table_data:
            (void)read_table_data(payload, chunk);
            break;
        case FrameType::opened:
        case FrameType::session: {
            std::uint8_t codecs = 0;
            // Both readers get the same payload independently; either may refuse it, and only
            // accepted values are checked.
            if (read_codecs(payload, codecs))
                nym::fuzz::check((codecs & ~kAllCodecs) == 0, "only known codecs");
            Pairing pairing;
            if (read_pairing(payload, pairing)) {
                nym::fuzz::check((pairing.codecs & ~kAllCodecs) == 0, "only known codecs");
                // Zero is accepted beside the range from kMinFramePayload to kMaxFramePayload.
                nym::fuzz::check(pairing.max_payload == 0 || (pairing.max_payload >= kMinFramePayload &&
                                                              pairing.max_payload <= kMaxFramePayload),
                                 "frame limit within the protocol's range");
            }
            break;
        }
        default:
            (void)read_empty(payload);
            break;
    }
}

}  // namespace

int nym_fuzz_frames(const std::uint8_t *data, std::size_t size) {
    const PreambleResult p = check_preamble(data, size);
    // The preamble is optional here: without a complete one, decoding starts at the first byte.
    if (p.state == PreambleState::complete) {
        data += kPreambleSize;
        size -= kPreambleSize;
    }
    // A session's decoder: every codec flag may come.
    const FrameDecoder decoder(kMaxFramePayload, kAllCodecs);
    for (;;) {
        const FrameResult f = decoder.decode(data, size);
        if (f.state != DecodeState::complete) return 0;
        if (f.header.type == FrameType::table_data)
            read_table_data_frame(f);
        else
            read_payload(f.header.type, f.payload);
        // Moves past the decoded frame; the loop ends at the first incomplete or refused one.
        data += f.used;
        size -= f.used;
    }
}
