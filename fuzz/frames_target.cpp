#include <string_view>

#include "fuzz_targets.h"
#include "protocol.h"

namespace {

using namespace nym::proto;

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
        default:
            (void)read_empty(payload);
            break;
    }
}

}  // namespace

int nym_fuzz_frames(const std::uint8_t *data, std::size_t size) {
    const PreambleResult p = check_preamble(data, size);
    if (p.state == PreambleState::complete) {
        data += kPreambleSize;
        size -= kPreambleSize;
    }
    const FrameDecoder decoder;
    for (;;) {
        const FrameResult f = decoder.decode(data, size);
        if (f.state != DecodeState::complete) return 0;
        read_payload(f.header.type, f.payload);
        data += f.used;
        size -= f.used;
    }
}
