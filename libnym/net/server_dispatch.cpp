// NymDispatch: wait for the next call, take it in whole, run its handler,
// and make sure the caller always gets a reply.
#include <string>

#include "errors.h"
#include "exchange.h"
#include "functions.h"
#include "server.h"
#include "trace.h"

namespace nym::net {
namespace {

// Resetting the call also clears active and replied, so serving() turns requests away until the
// next CALL, and take_call, which appends to the lists, starts from empty ones.
void free_call_tables(ServedCall &call) {
    for (const ReceivedTable &t : call.tables) table_free(t.handle);
    call = ServedCall{};
}

// Every table has all its lines; the digests of those that may go back
// unchanged are kept for NymSendData.
Status finish_call_tables(ServerConnection &c) {
    if (Status s = c.receiver.check_complete(); !s) return s;
    for (std::size_t i = 0; i < c.call.tables.size(); ++i) {
        ReceivedTable &t = c.call.tables[i];
        // Target i of the receiver is table i of the call, as take_call adds them in step. A table
        // without a digest loses its mark and will be sent back in full.
        if (t.returnable) t.returnable = c.receiver.digest(i, t.digest);
    }
    return {};
}

// Makes an internal table of the received width for each table of the
// call, and sets up where its lines go.
Status create_call_tables(ServerConnection &c, const proto::CallHead &head) {
    for (const proto::TableHeader &h : head.tables) {
        const TableHandle handle = table_create(h.name, static_cast<std::int32_t>(h.width));
        if (handle == 0) return Status::fail(key::memory, "no memory for table " + std::string(h.name));
        table_find(handle)->set_library_owned();
        c.call.tables.push_back({std::string(h.name), handle, false, {}, 0, 0});
        if (!h.unchanged()) {
            c.receiver.keep(table_find(handle), h.lines);
            continue;
        }
        if (Status s = c.receiver.keep_hashed(table_find(handle), h.lines); !s) return s;
        ReceivedTable &t = c.call.tables.back();
        t.returnable = true;
        t.width = h.width;
        t.lines = h.lines;
    }
    return {};
}

// Takes CALL's header, then TABLE_DATA until CALL_END, into internal tables.
Status take_call(ServerConnection &c, proto::ByteView payload, std::uint8_t reply_codec) {
    proto::CallHead head;
    if (proto::Status read = proto::read_call(payload, head); !read) {
        return c.stream().protocol_error(proto::FrameType::call, read.reason());
    }
    ServedCall &call = c.call;
    call.active = true;
    call.function = head.function;
    call.reply_codec = reply_codec;
    for (const proto::Parameter &p : head.parameters)
        call.parameters.push_back({std::string(p.name), std::string(p.value)});
    c.receiver.clear();
    TableBytes bytes;
    for (const proto::TableHeader &h : head.tables) bytes.add(h.width, h.lines);
    if (bytes.total() > c.max_table_bytes) {
        // Refused before anything is held: the bytes are read to CALL_END
        // and dropped, so that the caller gets its answer and the connection
        // stays usable.
        call.refusal = "the tables of the call of " + call.function + " bring " + bytes.text() +
                       ", more than this server takes (MAX_TABLE_BYTES " + std::to_string(c.max_table_bytes) +
                       ")";
        for (const proto::TableHeader &h : head.tables) c.receiver.drop(h.name, h.width, h.lines);
    } else if (Status s = create_call_tables(c, head); !s) {
        return s;
    }
    if (c.trace()) {
        trace_line("NymDispatch handle " + std::to_string(c.handle()) + " call " +
                   trace_quote(call.function) + " parameters " + std::to_string(call.parameters.size()) +
                   " tables " + describe_tables(head.tables) +
                   (call.refusal.empty() ? "" : "; refused: " + call.refusal));
    }
    for (;;) {
        proto::FrameResult f;
        if (Status s = c.stream().receive(f, kWaitForever); !s) return s;
        proto::Status read = proto::Status::fail("frame out of order");
        if (f.header.type == proto::FrameType::table_data) {
            proto::TableChunk chunk;
            if ((read = c.unpacker().read(f, chunk))) {
                if (Status s = c.receiver.accept(chunk); !s) return s;
                continue;
            }
        } else if (f.header.type == proto::FrameType::call_end) {
            if ((read = proto::read_empty(f.payload))) return finish_call_tables(c);
        } else if (f.header.type == proto::FrameType::ping) {
            // A liveness check that crossed the call on its way.
            if ((read = proto::read_empty(f.payload))) {
                if (Status s = answer_ping(c.stream()); !s) return s;
                continue;
            }
        }
        return c.stream().protocol_error(f.header.type, read.reason());
    }
}

// Runs the call's handler, or answers it for the library.
Status serve_call(ServerConnection &c) {
    const ConnectionHandle handle = c.handle();
    if (!c.call.refusal.empty())
        return send_reply(c, {}, {}, {proto::Outcome::failure, key::limit, c.call.refusal});
    if (c.call.function == proto::kDocsFunction) return answer_docs_call(c);
    const std::shared_ptr<const InstalledFunction> f = find_function(c.call.function);
    if (f == nullptr) {
        return send_reply(c, {}, {},
                          {proto::Outcome::system_exception, proto::kFunctionNotFound,
                           "function " + c.call.function + " is not installed"});
    }
    const std::string name = f->name;
    const std::int32_t rc = f->call(handle);
    // A handler may close its connection (against the rules); then there is
    // nobody left to answer.
    if (find_connection(handle, Role::server) != &c)
        return Status::fail(key::closed, "connection closed by its handler");
    if (c.call.replied || !c.stream().is_open()) return {};
    if (rc == 0) return send_reply(c, {}, {}, {});
    return send_reply(c, {}, {},
                      {proto::Outcome::failure, key::function_failed,
                       "function " + name + " failed with code " + std::to_string(rc)});
}

// An error frame that reads as a refusal gives the reason it carries; one that does not read
// becomes a protocol error, like a frame of another type.
Status ended_by_frame(ServerConnection &c, const proto::FrameResult &f) {
    Status ended;
    if (f.header.type == proto::FrameType::error && c.stream().read_refusal(f.payload, key::closed, ended))
        return ended;
    return c.stream().protocol_error(std::string("unexpected ") + proto::frame_type_name(f.header.type));
}

// Waits for CALL, answering PING and noting SESSION on the way.
Status wait_for_call(ServerConnection &c) {
    for (;;) {
        proto::FrameResult f;
        if (Status s = c.stream().receive(f, kWaitForever); !s) return s;
        switch (f.header.type) {
            case proto::FrameType::call:
                return take_call(c, f.payload, f.header.flags);
            case proto::FrameType::ping:
                if (!proto::read_empty(f.payload)) break;
                if (Status s = answer_ping(c.stream()); !s) return s;
                continue;
            case proto::FrameType::session: {
                proto::Pairing pairing;
                if (!read_session(f, pairing)) break;
                take_session(c, pairing);
                continue;
            }
            default:
                break;
        }
        Status s = ended_by_frame(c, f);
        c.stream().close();
        return s;
    }
}

}  // namespace

std::int32_t dispatch(ConnectionHandle handle, Status &status) {
    auto *c = static_cast<ServerConnection *>(find_connection(handle, Role::server));
    if (c == nullptr) {
        status = Status::fail(key::handle, "no open connection with handle " + std::to_string(handle));
        return 1;
    }
    if (c->aborted) {
        status = Status::fail(key::aborted, "connection ended by NymAbort: " + c->abort_text);
        return 1;
    }
    if (c->cancel_requested() && (c->stream().is_open() || c->group)) {
        // Cancelled between calls: no call is taken any more.
        c->stream().close();
        c->group.reset();
        status =
            Status::fail(key::cancelled, "the registration of program " + c->program_id + " was cancelled");
        if (c->trace())
            trace_line("NymDispatch handle " + std::to_string(handle) + " -> 1 " + status.message());
        return 1;
    }
    if (c->group) {
        // Registered with a group: the connection is the first gateway's
        // that pairs a caller with this server.
        status = c->group->wait_for_session(*c);
        c->group.reset();
        if (!status) {
            if (c->trace())
                trace_line("NymDispatch handle " + std::to_string(handle) + " -> 1 " + status.message());
            return 1;
        }
    }
    if (!c->stream().is_open()) {
        status = Status::fail(key::closed, "the connection to " + c->stream().peer() + " has ended");
        return 1;
    }
    status = wait_for_call(*c);
    if (status) status = serve_call(*c);
    if (find_connection(handle, Role::server) != c) return 1;
    free_call_tables(c->call);
    if (c->aborted) status = Status::fail(key::aborted, "connection ended by NymAbort: " + c->abort_text);
    if (status && c->stream().is_open()) {
        if (c->trace()) trace_line("NymDispatch handle " + std::to_string(handle) + " -> 0");
        return 0;
    }
    c->stream().close();
    if (c->trace()) trace_line("NymDispatch handle " + std::to_string(handle) + " -> 1 " + status.message());
    return 1;
}

}  // namespace nym::net
