/*
 * Puts a call or reply on the wire as one run of frames and handles the small exchanges around it.
 * Head and end frames are built back to back in the connection's reused buffer, and the table data
 * is written between them. A SESSION frame is first read, then its pairing applied to the
 * connection.
 */
#include "exchange.h"

#include <string>

#include "errors.h"
#include "packing.h"
#include "table_io.h"
#include "trace.h"

namespace nym::net {

Status send_message(Connection &c, const MessageFrames &message, const std::vector<const Table *> &tables) {
    const auto cannot = [&message] { return std::string(message.cannot).append(message.subject); };
    proto::Bytes &out = c.out();
    out.clear();
    if (proto::Status e = message.write_head(out); !e) {
        return Status::fail(key::argument, cannot() + ": " + e.reason());
    }
    const std::size_t head_size = out.size();
    if (!c.stream().fits(head_size)) {
        return Status::fail(key::argument, cannot() + ": its parameters and table list take " +
                                               std::to_string(head_size - proto::kHeaderSize) +
                                               " bytes, more than the gateway's frame limit of " +
                                               std::to_string(c.stream().send_limit()) + " bytes");
    }
    // Written before anything is sent, so a failure here leaves the peer without half a message.
    // Appending may also move the buffer, so addresses into it are taken only afterwards.
    if (Status s = message.write_end(out); !s) return s;
    MessageWriter writer(c.stream(), c.packer(), message.codec);
    writer.add(out.data(), head_size);
    // Null entries keep their index: for {A, null, B}, data goes out as entries 0 and 2.
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i] != nullptr) writer.add_table(static_cast<std::uint32_t>(i), *tables[i]);
    }
    writer.add(out.data() + head_size, out.size() - head_size);
    // The result is held so that the trace is written even when sending failed.
    Status sent = writer.flush();
    if (c.trace() && message.codec != 0 && writer.table_bytes() != 0) {
        trace_line(std::string(message.operation) + " handle " + std::to_string(c.handle()) + " " +
                   describe_packing(writer, message.codec));
    }
    return sent;
}

Status answer_ping(FrameStream &stream) {
    const auto pong = proto::encode_header(proto::FrameType::pong, 0);
    return stream.send(pong.data(), pong.size());
}

bool read_session(const proto::FrameResult &f, proto::Pairing &pairing) {
    return f.header.type == proto::FrameType::session && proto::read_pairing(f.payload, pairing);
}

void take_session(Connection &c, const proto::Pairing &pairing, std::string_view how) {
    // Applied before the trace check, since the pairing must take effect untraced too.
    c.take_pairing(pairing, built_in_codecs());
    if (!c.trace()) return;
    std::string line = "NymDispatch handle " + std::to_string(c.handle()) + " caller paired";
    if (!how.empty()) {
        line += how;
    } else {
        if (c.session_codecs() != 0) line += " (packed table data possible)";
        if (pairing.max_payload != 0)
            line += ", frames up to " + std::to_string(pairing.max_payload) + " bytes";
    }
    trace_line(line);
}

}  // namespace nym::net
