// NymOpen and NymClose.
#include <string>

#include "client.h"
#include "client_target.h"
#include "errors.h"
#include "trace.h"

namespace nym::net {
namespace {

std::string text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

void trace_open(const ConnectionOptions &o, const ConnectionSubrecord4 *sub4, const ClientTarget &t) {
    trace_line("NymOpen " + t.origin + " gateway " + address_text(t.host, t.port) + " mode " +
               std::to_string(o.mode) + (t.logon ? " logon" : " program " + trace_quote(t.program_id)) +
               " client " + trace_quote(text_or_empty(o.client)) + " user " +
               trace_quote(text_or_empty(o.user)) + " password " + std::string(kHiddenPassword) +
               " language " + trace_quote(text_or_empty(o.language)));
    if (o.mode == NYM_MODE_BALANCED) trace_line("NymOpen -balanced: logon connection to the given host");
    if (sub4 != nullptr && (sub4->flags & NYM_FLAG_GUI) != 0) trace_line("NymOpen -gui: no effect");
    if (sub4 != nullptr && (sub4->flags & NYM_FLAG_DEBUG) != 0) trace_line("NymOpen -debug: no effect");
}

// Sends OPEN or LOGON and takes OPENED's codecs and frame limit.
Status open_session(Connection &c, const ConnectionOptions &o, const ClientTarget &t) {
    return c.handshake(
        t.handshake_timeout_ms,
        [&](proto::Bytes &out) {
            return t.logon ? proto::write_logon(out, {text_or_empty(o.client), text_or_empty(o.user),
                                                      text_or_empty(o.password), text_or_empty(o.language)})
                           : proto::write_open(out, t.program_id);
        },
        [&](const proto::FrameResult &f) {
            proto::Pairing pairing;
            if (f.header.type != proto::FrameType::opened || !proto::read_pairing(f.payload, pairing))
                return false;
            c.take_pairing(pairing, built_in_codecs());
            return true;
        },
        "cannot open the connection", "during the handshake");
}

}  // namespace

ConnectionHandle open_connection(const ConnectionOptions *options, Status &status) {
    if (options == nullptr) {
        status = Status::fail(key::argument, "no connection options");
        return 0;
    }
    // NymConnArgv keeps the addresses of the two subrecords in the library's
    // fields of the options.
    const auto *sub2 = static_cast<const ConnectionSubrecord2 *>(options->reserved1);
    const auto *sub4 = static_cast<const ConnectionSubrecord4 *>(options->reserved2);
    ClientTarget target;
    status = resolve_client_target(*options, sub2, sub4, target);
    if (options->trace != 0 || target.trace) trace_open(*options, sub4, target);
    if (!status) {
        if (options->trace != 0 || target.trace) trace_line("NymOpen failed: " + status.message());
        return 0;
    }
    Socket socket;
    status = connect_tcp(target.host, target.port, target.connect_timeout_ms, socket);
    auto c = std::make_unique<ClientConnection>(
        Role::caller, FrameStream(std::move(socket), address_text(target.host, target.port)), target.trace);
    if (status) status = open_session(*c, *options, target);
    if (!status) {
        if (target.trace) trace_line("NymOpen failed: " + status.message());
        return 0;
    }
    if ((c->session_codecs() & target.compression) != 0) c->codec = target.compression;
    c->call_timeout_ms = target.call_timeout_ms;
    if (target.trace && target.compression != 0) {
        trace_line(std::string("NymOpen compression ") + proto::codec_name(target.compression) +
                   (c->codec != 0 ? " in use" : " not available on this session, table data goes plain"));
    }
    const ConnectionHandle handle = add_connection(std::move(c));
    if (target.trace) trace_line("NymOpen -> handle " + std::to_string(handle));
    return handle;
}

std::int32_t close_connection(ConnectionHandle handle) {
    if (handle == 0) {
        remove_all_connections();
        return 0;
    }
    Connection *c = find_connection(handle, Role::caller);
    if (c == nullptr) c = find_connection(handle, Role::server);
    if (c != nullptr && c->trace()) trace_line("NymClose handle " + std::to_string(handle));
    remove_connection(handle);
    return 0;
}

}  // namespace nym::net
