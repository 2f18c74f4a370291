// What a handler calls inside NymDispatch: NymGetData, NymSendData,
// NymAbort; and the sending of every reply.
#include <string>

#include "errors.h"
#include "exchange.h"
#include "server.h"
#include "trace.h"

namespace nym::net {
namespace {

// call.active is true from take_call until dispatch frees the call's tables, so a valid handle
// used between calls is turned away here. A null result comes with status set.
ServerConnection *serving(ConnectionHandle handle, const char *operation, Status &status) {
    auto *c = static_cast<ServerConnection *>(find_connection(handle, Role::server));
    if (c == nullptr) {
        status = Status::fail(key::handle, "no open server connection with handle " + std::to_string(handle));
    } else if (!c->call.active) {
        status = Status::fail(key::argument, std::string(operation) + " outside a served call");
        c = nullptr;
    }
    return c;
}

// The received table that reply entry index answers: the n-th received
// table of its name for the n-th reply entry of that name, the way the
// caller pairs them. Null when there is none.
const ReceivedTable *received_for(const ServedCall &call, const std::vector<proto::TableHeader> &reply,
                                  std::size_t index) {
    // For reply entries A, B, A, index 2 has one earlier A, so the first received A is passed over
    // and the second returned; if the call brought a single A, the result is null.
    std::size_t earlier = 0;
    for (std::size_t i = 0; i < index; ++i) earlier += reply[i].name == reply[index].name ? 1 : 0;
    for (const ReceivedTable &t : call.tables) {
        if (t.name != reply[index].name) continue;
        if (earlier == 0) return &t;
        --earlier;
    }
    return nullptr;
}

// Marks each reply table that holds exactly the lines received for it (and
// that the caller accepts back so) as unchanged, and drops its lines from
// the reply: the caller still holds them.
void mark_unchanged(const ServedCall &call, proto::ReplyHead &head, std::vector<const Table *> &sources) {
    for (std::size_t i = 0; i < head.tables.size(); ++i) {
        const ReceivedTable *r = received_for(call, head.tables, i);
        if (r == nullptr || !r->returnable) continue;
        // Width and line count are compared first because that is cheap, while the digest has to
        // cover the whole table. A table that fails one of these tests is sent in full.
        if (head.tables[i].width != r->width || head.tables[i].lines != r->lines) continue;
        TableDigest now;
        if (!digest_table(*sources[i], now) || !(now == r->digest)) continue;
        // The entry keeps its place in both lists, so the indexes of the tables after it do not
        // change; the null source makes send_reply skip the lines.
        head.tables[i].type |= proto::kTableUnchangedBit;
        sources[i] = nullptr;
    }
}

// A call is answered once: a second answer is the handler's mistake.
bool answered_already(const ServerConnection &c, Status &status) {
    if (!c.call.replied) return false;
    status = Status::fail(key::argument, "the call of " + c.call.function + " has been answered already");
    return true;
}

// The message of a failure as it is sent: a longer one is cut, as the
// protocol carries no more.
std::string_view message_text(const char *message) {
    return std::string_view(message != nullptr ? message : "").substr(0, proto::kMaxMessageBytes);
}

}  // namespace

Status send_reply(ServerConnection &c, const proto::ReplyHead &head, const std::vector<const Table *> &tables,
                  const proto::ReplyEnd &end) {
    MessageFrames message;
    message.operation = "NymSendData";
    message.cannot = "cannot send the reply";
    message.write_head = [&](proto::Bytes &out) { return proto::write_reply(out, head); };
    message.write_end = [&](proto::Bytes &out) -> Status {
        // A long message (up to kMaxMessageBytes) is cut so that REPLY_END
        // fits the gateway's frame limit: u8 outcome, then the two texts.
        proto::ReplyEnd fitted = end;
        const std::size_t fixed = 1 + 4 + fitted.key.size() + 4;
        const std::size_t limit = c.stream().send_limit();
        if (fixed < limit && fitted.message.size() > limit - fixed)
            fitted.message = fitted.message.substr(0, limit - fixed);
        if (proto::Status e = proto::write_reply_end(out, fitted); !e) {
            return Status::fail(key::argument, std::string("cannot send the reply: ") + e.reason());
        }
        // Answered from here on, even if the bytes do not reach the caller.
        c.call.replied = true;
        return {};
    };
    message.codec = c.call.reply_codec;
    return send_message(c, message, tables);
}

// Gives out handles, not copies: the tables stay with the call and dispatch frees them after the
// handler returns, so a handler must not keep the handles.
std::int32_t get_data(ConnectionHandle handle, ParameterEntry *parameters, TableEntry *tables,
                      Status &status) {
    ServerConnection *c = serving(handle, "NymGetData", status);
    if (c == nullptr) return 1;
    if (status = fill_parameters(parameters, c->call.parameters); !status) return 1;
    std::string traced;
    for (std::size_t i = 0; tables != nullptr && tables[i].name != nullptr; ++i) {
        // The end entry is looked for first, so a list of exactly kMaxListEntries entries passes
        // and one entry more fails.
        if (i == proto::kMaxListEntries) {
            status = Status::fail(key::argument, "table list has no end entry");
            return 1;
        }
        const std::string_view name = entry_name(tables[i].name, tables[i].name_length);
        // Zeroed first, so a name that the call did not bring gives handle 0 and not an old value;
        // this is not an error, and the function still returns 0.
        tables[i].handle = 0;
        for (const ReceivedTable &t : c->call.tables) {
            if (t.name == name) {
                tables[i].handle = t.handle;
                break;
            }
        }
        if (c->trace()) {
            const Table *t = table_find(tables[i].handle);
            traced.append(" ").append(name);
            if (t == nullptr) {
                traced.append("(missing)");
            } else {
                traced.append("(").append(std::to_string(t->width())).append("x");
                traced.append(std::to_string(t->size())).append(")");
            }
        }
    }
    if (c->trace()) trace_line("NymGetData handle " + std::to_string(handle) + " tables" + traced + " -> 0");
    return 0;
}

std::int32_t send_data(ConnectionHandle handle, const ParameterEntry *parameters, const TableEntry *tables,
                       Status &status) {
    ServerConnection *c = serving(handle, "NymSendData", status);
    if (c == nullptr) return 1;
    if (answered_already(*c, status)) return 1;
    proto::ReplyHead head;
    std::vector<const Table *> sources;
    if (status = parameters_to_send(parameters, head.parameters); !status) return 1;
    if (status = tables_to_send(tables, head.tables, sources, NoTable::skip); !status) return 1;
    if (c->trace()) {
        trace_line("NymSendData handle " + std::to_string(handle) + " parameters " +
                   std::to_string(head.parameters.size()) + " tables " + describe_tables(head.tables));
    }
    mark_unchanged(c->call, head, sources);
    status = send_reply(*c, head, sources, {});
    return status ? 0 : 1;
}

std::int32_t raise_exception(ConnectionHandle handle, const char *name, const char *message, Status &status) {
    ServerConnection *c = serving(handle, "NymRaise", status);
    if (c == nullptr) return 1;
    const std::string_view n = name != nullptr ? std::string_view(name) : std::string_view();
    if (n.empty()) {
        status = Status::fail(key::argument, "no exception name");
        return 1;
    }
    if (n.size() > proto::kMaxNameBytes) {
        status = Status::fail(
            key::argument, "exception name longer than " + std::to_string(proto::kMaxNameBytes) + " bytes");
        return 1;
    }
    for (const char ch : n) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            status = Status::fail(key::argument, "exception name with a control character");
            return 1;
        }
    }
    if (answered_already(*c, status)) return 1;
    const std::string_view text = message_text(message);
    if (c->trace()) {
        trace_line("NymRaise handle " + std::to_string(handle) + " " + trace_quote(n) + " " +
                   trace_quote(text));
    }
    status = send_reply(*c, {}, {}, {proto::Outcome::exception, n, text});
    return status ? 0 : 1;
}

std::int32_t fail_call(ConnectionHandle handle, const char *message, Status &status) {
    ServerConnection *c = serving(handle, "NymFail", status);
    if (c == nullptr) return 1;
    if (answered_already(*c, status)) return 1;
    const std::string_view text = message_text(message);
    if (c->trace()) trace_line("NymFail handle " + std::to_string(handle) + " " + trace_quote(text));
    status = send_reply(*c, {}, {}, {proto::Outcome::failure, key::function_failed, text});
    return status ? 0 : 1;
}

// Ends the connection but leaves it to be found by its handle: a handler that calls this returns
// into dispatch, which still needs the object, and a later NymDispatch can report the text. A
// caller's connection just has its stream closed.
std::int32_t abort_connection(ConnectionHandle handle, const char *text, Status &status) {
    const std::string message = text != nullptr ? text : "";
    auto *c = static_cast<ServerConnection *>(find_connection(handle, Role::server));
    if (c == nullptr) {
        Connection *caller = find_connection(handle, Role::caller);
        if (caller == nullptr) {
            status = Status::fail(key::handle, "no open connection with handle " + std::to_string(handle));
            return 1;
        }
        caller->stream().close();
        return 0;
    }
    if (c->trace()) trace_line("NymAbort handle " + std::to_string(handle) + " " + trace_quote(message));
    if (c->call.active && !c->call.replied && c->stream().is_open()) {
        // abort_text keeps the whole message; the cut is for the frame alone, and send_reply may
        // shorten it further to fit the gateway's limit.
        const std::string_view cut = std::string_view(message).substr(0, proto::kMaxMessageBytes);
        // The caller learns the text; if that fails the connection ends all the same.
        (void)send_reply(*c, {}, {}, {proto::Outcome::abort, {}, cut});
    }
    c->aborted = true;
    c->abort_text = message;
    // Comes after the reply, which needs the stream open; the closed stream also keeps serve_call
    // from answering again.
    c->stream().close();
    // The registrations of a group end with the connection.
    c->group.reset();
    return 0;
}

}  // namespace nym::net
