// NymCallReceive: the call goes out as CALL, TABLE_DATA chunks and
// CALL_END in as few writes as possible; the reply comes back as REPLY,
// TABLE_DATA chunks and REPLY_END.
#include <chrono>
#include <cstring>
#include <string>

#include "client.h"
#include "errors.h"
#include "exchange.h"
#include "lists.h"
#include "trace.h"

namespace nym::net {
namespace {

// Wire key of a failure that the called side reported without a key.
constexpr std::string_view kRemoteFailureKey = "NYM_ERROR_REMOTE";

struct ReplyState {
    std::vector<ReceivedParameter> parameters;
    // Per reply table: the caller's table it replaces (null if none) and
    // whether it was received into staging first.
    std::vector<Table *> targets;
    std::vector<Table *> staged;
    // Set when the reply's tables take more than MAX_TABLE_BYTES: their
    // lines were dropped and the call fails with this.
    std::string refusal;
};

// A listed table may come back as "unchanged" only when no other entry of
// the list names the same internal table: another reply table could replace
// its lines before the marker is seen.
bool may_return_unchanged(const TableEntry *tables, std::size_t index) {
    // The index is a position in the caller's list, which ends at the entry with a null name. With
    // handles 7, 9, 7 only the second entry may come back unchanged; the first and third name one
    // table.
    for (std::size_t i = 0; tables[i].name != nullptr; ++i) {
        if (i != index && tables[i].handle == tables[index].handle) return false;
    }
    return true;
}

// A reply table marked unchanged: the caller's table must be the one it
// offered back so, with the width and lines the server names.
Status check_unchanged(const FrameStream &stream, const proto::TableHeader &h, const Table *target,
                       bool offered) {
    // A table sent with width 20 and 3 lines passes only if the header says 20 and 3. Any
    // difference means the two sides disagree about the lines, and keeping the caller's would give
    // a wrong result.
    if (target != nullptr && offered && static_cast<std::uint32_t>(target->width()) == h.width &&
        target->size() == h.lines) {
        return {};
    }
    return stream.protocol_error(
        proto::FrameType::reply,
        "table " + std::string(h.name) + " marked unchanged does not match the table sent");
}

Status send_call(ClientConnection &c, const char *function, const ParameterEntry *exporting,
                 const TableEntry *tables) {
    proto::CallHead call;
    call.function = function;
    std::vector<const Table *> sources;
    if (Status s = parameters_to_send(exporting, call.parameters); !s) return s;
    if (Status s = tables_to_send(tables, call.tables, sources); !s) return s;
    for (std::size_t i = 0; i < call.tables.size(); ++i) {
        if (may_return_unchanged(tables, i)) call.tables[i].type |= proto::kTableUnchangedBit;
    }
    if (c.trace()) {
        trace_line("NymCallReceive handle " + std::to_string(c.handle()) + " function " +
                   trace_quote(function) + " exports " + std::to_string(call.parameters.size()) + " tables " +
                   describe_tables(call.tables));
    }
    MessageFrames message;
    message.operation = "NymCallReceive";
    message.cannot = "cannot send the call of ";
    message.subject = function;
    message.write_head = [&](proto::Bytes &out) { return proto::write_call(out, call, c.codec); };
    message.write_end = [](proto::Bytes &out) -> Status {
        if (proto::Status e = proto::write_empty(out, proto::FrameType::call_end); !e)
            return Status::fail(key::system_failure, e.reason());
        return {};
    };
    message.codec = c.codec;
    return send_message(c, message, sources);
}

// Pairs each reply table with the caller's table of the same name (each
// caller entry used once) and sets up where its lines go. The lines of a
// table that no entry names are dropped as they arrive; so are all of them
// when the tables would take more than the caller's MAX_TABLE_BYTES, which
// the reply then fails with.
Status prepare_tables(ClientConnection &c, const char *function, const proto::ReplyHead &head,
                      const TableEntry *tables, ReplyState &state) {
    c.receiver.clear();
    c.staging.clear();
    std::vector<bool> used;
    for (std::size_t i = 0; tables != nullptr && tables[i].name != nullptr; ++i) used.push_back(false);
    std::vector<bool> offered(head.tables.size(), false);
    // What the reply takes in this process: the lines as they come, and
    // again fitted to the caller's width where that differs.
    TableBytes held;
    for (const proto::TableHeader &h : head.tables) {
        Table *target = nullptr;
        for (std::size_t i = 0; i < used.size() && target == nullptr; ++i) {
            if (used[i] || entry_name(tables[i].name, tables[i].name_length) != h.name) continue;
            used[i] = true;
            target = table_find(tables[i].handle);
            offered[state.targets.size()] = may_return_unchanged(tables, i);
        }
        state.targets.push_back(target);
        if (target == nullptr || h.unchanged()) continue;
        held.add(h.width, h.lines);
        if (static_cast<std::uint32_t>(target->width()) != h.width)
            held.add(static_cast<std::uint64_t>(target->width()), h.lines);
    }
    if (held.total() > c.max_table_bytes) {
        state.refusal = "the tables of the reply of " + std::string(function) + " bring " + held.text() +
                        ", more than this caller takes (MAX_TABLE_BYTES " +
                        std::to_string(c.max_table_bytes) + ")";
    }
    for (std::size_t t = 0; t < head.tables.size(); ++t) {
        const proto::TableHeader &h = head.tables[t];
        Table *target = state.targets[t];
        if (h.unchanged()) {
            // It keeps the lines it sent; no bytes may arrive for it.
            if (Status s = check_unchanged(c.stream(), h, target, offered[t]); !s) return s;
            state.staged.push_back(nullptr);
            c.receiver.keep(target, 0);
            continue;
        }
        if (target == nullptr || !state.refusal.empty()) {
            state.staged.push_back(nullptr);
            c.receiver.drop(h.name, h.width, h.lines);
            continue;
        }
        Table *into = target;
        if (static_cast<std::uint32_t>(into->width()) != h.width) {
            c.staging.push_back(
                std::make_unique<Table>(std::string(h.name), static_cast<std::int32_t>(h.width)));
            into = c.staging.back().get();
        } else {
            into->clear();
        }
        state.staged.push_back(into == target ? nullptr : into);
        c.receiver.keep(into, h.lines);
    }
    return {};
}

// Runs only after a complete reply with outcome ok. Until then a caller's table of another width
// keeps its old lines, since the new ones wait in staging.
Status finish_tables(const ReplyState &state) {
    for (std::size_t i = 0; i < state.targets.size(); ++i) {
        // Skips tables that the caller did not list (no target) and those already in place or
        // unchanged (not staged).
        if (state.targets[i] == nullptr || state.staged[i] == nullptr) continue;
        state.targets[i]->clear();
        if (Status s = copy_lines_fitted(*state.staged[i], *state.targets[i]); !s) return s;
    }
    return {};
}

std::int32_t outcome_result(ClientConnection &c, const char *function, const proto::ReplyEnd &end,
                            const char **exception, Status &status) {
    const std::string name(end.key);
    switch (end.outcome) {
        case proto::Outcome::ok:
            return 0;
        case proto::Outcome::exception:
        case proto::Outcome::system_exception: {
            c.exception_names.push_back(name);
            if (c.exception_names.size() > ClientConnection::kKeptExceptionNames)
                c.exception_names.pop_front();
            if (exception != nullptr) *exception = c.exception_names.back().c_str();
            const bool system = end.outcome == proto::Outcome::system_exception;
            status = Status::fail(key::exception,
                                  (system ? "system exception " : "exception ") + name + " in " + function,
                                  std::string(end.message));
            return system ? 3 : 2;
        }
        case proto::Outcome::failure:
            status = Status::fail(end.key.empty() ? kRemoteFailureKey : end.key, std::string(end.message));
            return 1;
        case proto::Outcome::abort:
            status = Status::fail(key::aborted, std::string(end.message), "aborted by the partner");
            return 1;
    }
    return 1;
}

// Reads frames until REPLY_END. Gives the outcome, or a failure in status.
bool receive_reply(ClientConnection &c, const char *function, const TableEntry *tables, ReplyState &state,
                   proto::ReplyEnd &end, std::string &end_texts, Status &status) {
    FrameStream &stream = c.stream();
    bool have_head = false;
    for (;;) {
        proto::FrameResult f;
        if (status = stream.receive(f, kWaitForever); !status) return false;
        const proto::FrameType type = f.header.type;
        proto::Status read;
        if (type == proto::FrameType::reply && !have_head) {
            proto::ReplyHead head;
            if ((read = proto::read_reply(f.payload, head))) {
                for (const proto::Parameter &p : head.parameters) {
                    state.parameters.push_back({std::string(p.name), std::string(p.value)});
                }
                status = prepare_tables(c, function, head, tables, state);
                have_head = true;
                if (!status) break;
                continue;
            }
        } else if (type == proto::FrameType::table_data && have_head) {
            proto::TableChunk chunk;
            // A server packs the reply's table data only as the CALL's flag
            // asks: other packing is refused before it is unpacked.
            if (f.header.flags != 0 && f.header.flags != c.codec) {
                status = stream.protocol_error(type, std::string("table data packed with ") +
                                                         proto::codec_name(f.header.flags) +
                                                         ", which the call did not ask for");
                break;
            }
            if ((read = c.unpacker().read(f, chunk))) {
                if (status = c.receiver.accept(chunk); !status) break;
                continue;
            }
        } else if (type == proto::FrameType::reply_end && have_head) {
            if ((read = proto::read_reply_end(f.payload, end))) {
                // Keep the texts: the frame's bytes go with the next receive.
                end_texts.assign(end.key).append(end.message);
                end.key = std::string_view(end_texts).substr(0, end.key.size());
                end.message = std::string_view(end_texts).substr(end.key.size());
                status = c.receiver.check_complete();
                return status.ok();
            }
        } else if (type == proto::FrameType::error) {
            if ((read = stream.read_refusal(f.payload, key::communication, status))) break;
        } else if (type == proto::FrameType::ping) {
            continue;  // the gateway checking us; nothing to answer mid-call
        } else {
            read = proto::Status::fail("frame out of order");
        }
        status = stream.protocol_error(type, read.reason());
        break;
    }
    stream.close();
    return false;
}

}  // namespace

std::int32_t call_receive(ConnectionHandle handle, const char *function, const ParameterEntry *exporting,
                          ParameterEntry *importing, const TableEntry *tables, const char **exception,
                          Status &status) {
    auto *c = static_cast<ClientConnection *>(find_connection(handle, Role::caller));
    if (c == nullptr) {
        status = Status::fail(key::handle, "no open connection with handle " + std::to_string(handle));
        return 1;
    }
    if (function == nullptr || *function == '\0') {
        status = Status::fail(key::argument, "no function name");
        return 1;
    }
    if (c->cancel_requested()) {
        // Cancelled between calls: nothing of this call is sent.
        c->stream().close();
        status = Status::fail(key::cancelled, "the connection to " + c->stream().peer() + " was cancelled");
        return 1;
    }
    if (!c->stream().is_open()) {
        status = Status::fail(key::closed, "the connection to " + c->stream().peer() + " has ended");
        return 1;
    }
    // The import list is only read after the reply: a fault in it must be
    // found before the call runs at the server.
    if (status = check_receive_list(importing); !status) return 1;
    ReplyState state;
    proto::ReplyEnd end;
    std::string end_texts;
    if (c->call_timeout_ms > 0) {
        c->stream().set_deadline(
            std::chrono::steady_clock::now() + std::chrono::milliseconds(c->call_timeout_ms),
            "call of " + std::string(function) + " to " + c->stream().peer() + " did not end within " +
                std::to_string(c->call_timeout_ms) + " ms (call timeout)");
    }
    status = send_call(*c, function, exporting, tables);
    const bool received = status && receive_reply(*c, function, tables, state, end, end_texts, status);
    c->stream().clear_deadline();
    // A call past its deadline has closed the connection already.
    if (!received) return 1;
    std::int32_t result = outcome_result(*c, function, end, exception, status);
    if (result == 0 && !state.refusal.empty()) {
        status = Status::fail(key::limit, state.refusal);
        result = 1;
    }
    if (result == 0) {
        status = finish_tables(state);
        if (status) status = fill_parameters(importing, state.parameters);
        if (!status) result = 1;
    }
    c->staging.clear();
    if (c->trace()) {
        std::vector<proto::TableHeader> now;
        std::vector<const Table *> ignored;
        if (result != 0 || !tables_to_send(tables, now, ignored)) now.clear();
        trace_line(
            "NymCallReceive handle " + std::to_string(handle) + " -> " + std::to_string(result) +
            (result == 0 ? " tables " + describe_tables(now) : " " + status.key() + " " + status.message()));
    }
    return result;
}

std::int32_t set_call_timeout(ConnectionHandle handle, std::int32_t milliseconds, Status &status) {
    auto *c = static_cast<ClientConnection *>(find_connection(handle, Role::caller));
    if (c == nullptr) {
        status =
            Status::fail(key::handle, "no open caller's connection with handle " + std::to_string(handle));
        return -1;
    }
    if (milliseconds < 0 || milliseconds > kMaxTimeoutMs) {
        status = Status::fail(key::argument, "a call timeout must be 0 to " + std::to_string(kMaxTimeoutMs) +
                                                 " ms, not " + std::to_string(milliseconds));
        return -1;
    }
    const std::int32_t before = c->call_timeout_ms;
    c->call_timeout_ms = milliseconds;
    if (c->trace()) {
        trace_line("NymSetCallTimeout handle " + std::to_string(handle) + " " + std::to_string(milliseconds) +
                   " ms (was " + std::to_string(before) + " ms)");
    }
    return before;
}

}  // namespace nym::net
