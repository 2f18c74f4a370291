// What goes back and forth on a connection once it is set up, written once
// for both sides: a message (a call or its reply) with its tables, the
// answer to the gateway's keepalive check, and the pairing SESSION brings a
// registered server.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "connection.h"
#include "frame_stream.h"
#include "protocol.h"
#include "status.h"
#include "tables.h"

namespace nym::net {

// How one message is put on the wire.
struct MessageFrames {
    // The API operation that sends it, for traces (NymCallReceive, NymSendData).
    std::string_view operation;
    // Why it could not go, as "<cannot><subject>: <reason>": "cannot send
    // the call of " and the function, or "cannot send the reply" alone.
    std::string_view cannot;
    std::string_view subject;
    // Appends the head frame (CALL or REPLY); its failure is the caller's
    // mistake (NYM_ERROR_ARGUMENT).
    std::function<proto::Status(proto::Bytes &)> write_head;
    // Appends the end frame (CALL_END or REPLY_END) and says why it cannot.
    std::function<Status(proto::Bytes &)> write_end;
    // The codec the tables' data is packed with where packing pays (0: plain).
    std::uint8_t codec = 0;
};

// Sends the head frame, TABLE_DATA for the lines of each table of the list
// (as list entry i; a null table sends none) and the end frame, in as few
// writes as they allow, from c.out(). A head frame larger than the
// gateway's frame limit is refused before anything is sent, with
// NYM_ERROR_ARGUMENT "<cannot>: its parameters and table list take N bytes,
// more than the gateway's frame limit of L bytes".
Status send_message(Connection &c, const MessageFrames &message, const std::vector<const Table *> &tables);

// The answer to the gateway's PING: PONG.
Status answer_ping(FrameStream &stream);

// A well-formed SESSION frame: the pairing it brings.
bool read_session(const proto::FrameResult &f, proto::Pairing &pairing);
// Takes SESSION's pairing into the server's connection (the codecs both
// ends have, the gateway's frame limit) and traces "NymDispatch handle H
// caller paired" and then how: `how` when given (at which gateway of a
// group), else what the pairing allows.
void take_session(Connection &c, const proto::Pairing &pairing, std::string_view how = {});

}  // namespace nym::net
