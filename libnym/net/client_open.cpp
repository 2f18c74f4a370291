// NymOpen and NymClose.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "client.h"
#include "client_target.h"
#include "errors.h"
#include "trace.h"

namespace nym::net {
namespace {

std::string text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// "gateway H:P", or for a group "gateways H1:P1, H2:P2 (random order)".
std::string gateways_text(const ClientTarget &t) {
    if (t.group.empty()) return "gateway " + address_text(t.host, t.port);
    std::string text = "gateways ";
    for (const GatewayAddress &g : t.group) {
        if (&g != &t.group.front()) text += ", ";
        text += address_text(g.host, g.port);
    }
    return text + (t.order == GatewayOrder::random ? " (random order)" : " (in order)");
}

void trace_open(const ConnectionOptions &o, const ConnectionSubrecord4 *sub4, const ClientTarget &t) {
    trace_line("NymOpen " + t.origin + " " + gateways_text(t) + " mode " + std::to_string(o.mode) +
               (t.logon ? " logon" : " program " + trace_quote(t.program_id)) + " client " +
               trace_quote(text_or_empty(o.client)) + " user " + trace_quote(text_or_empty(o.user)) +
               " password " + std::string(kHiddenPassword) + " language " +
               trace_quote(text_or_empty(o.language)) + (t.tls.enabled ? " tls on" : " tls off"));
    if (o.mode == NYM_MODE_BALANCED) trace_line("NymOpen -balanced: logon connection to the given host");
    if (sub4 != nullptr && (sub4->flags & NYM_FLAG_GUI) != 0) trace_line("NymOpen -gui: no effect");
    if (sub4 != nullptr && (sub4->flags & NYM_FLAG_DEBUG) != 0) trace_line("NymOpen -debug: no effect");
}

std::string_view view_or_empty(const char *text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// The fields of LOGON and CREDENTIALS: views of the caller's texts.
proto::Logon logon_of(const ConnectionOptions &o) {
    return {view_or_empty(o.client), view_or_empty(o.user), view_or_empty(o.password),
            view_or_empty(o.language)};
}

// A password goes over plain TCP only to an address of this machine;
// anywhere else only under TLS. Checked on the connected socket, so no
// name that resolves to loopback can be faked.
Status password_may_travel(const FrameStream &stream, const ClientTarget &t) {
    if (stream.secured() || stream.peer_is_loopback()) return {};
    return Status::fail(key::not_allowed,
                        "not sending the password to " + stream.peer() + " over plain TCP: " +
                            (t.destination.empty() ? std::string("use a destination (-d) with TLS = ON")
                                                   : "set TLS = ON for destination " + t.destination));
}

// OPEN answered with LOGON_WANTED: the gateway wants a user proved for this
// program ID. Sends CREDENTIALS from the options, or fails when there is no
// user to give.
Status send_credentials(Connection &c, const ConnectionOptions &o, const ClientTarget &t) {
    if (text_or_empty(o.user).empty()) {
        c.stream().close();
        return Status::fail(
            key::logon, "gateway " + c.stream().peer() + " asks for a logon for program ID " + t.program_id +
                            ": give a user and password (nymcall: -u USER, and -p PASSWORD or "
                            "NYM_PASSWORD; -c CLIENT where the client is not 000)");
    }
    if (Status s = password_may_travel(c.stream(), t); !s) {
        c.stream().close();
        return s;
    }
    if (t.trace) {
        trace_line("NymOpen gateway asks for a logon for program " + trace_quote(t.program_id) +
                   ": sending client " + trace_quote(text_or_empty(o.client)) + " user " +
                   trace_quote(text_or_empty(o.user)) + " password " + std::string(kHiddenPassword));
    }
    return c.send_request([&](proto::Bytes &out) { return proto::write_credentials(out, logon_of(o)); },
                          "cannot send the credentials");
}

// Sends OPEN or LOGON (and CREDENTIALS when the gateway asks for them) and
// takes OPENED's codecs and frame limit.
Status open_session(Connection &c, const ConnectionOptions &o, const ClientTarget &t) {
    // LOGON carries the password at once: it is checked before anything is
    // sent.
    if (t.logon) {
        if (Status s = password_may_travel(c.stream(), t); !s) {
            c.stream().close();
            return s;
        }
    }
    const int timeout_ms = t.handshake_timeout_ms;
    if (Status s = c.stream().exchange_preamble(timeout_ms, t.logon ? 0 : proto::kFeatureCredentials); !s)
        return s;
    if (Status s = c.send_request(
            [&](proto::Bytes &out) {
                return t.logon ? proto::write_logon(out, logon_of(o)) : proto::write_open(out, t.program_id);
            },
            "cannot open the connection");
        !s) {
        return s;
    }
    proto::FrameResult f;
    if (Status s = c.stream().receive(f, timeout_ms); !s) return s;
    if (!t.logon && f.header.type == proto::FrameType::logon_wanted && proto::read_empty(f.payload).ok()) {
        if (Status s = send_credentials(c, o, t); !s) return s;
        if (Status s = c.stream().receive(f, timeout_ms); !s) return s;
    }
    proto::Pairing pairing;
    if (f.header.type != proto::FrameType::opened || !proto::read_pairing(f.payload, pairing))
        return c.unexpected_answer(f, "during the handshake");
    c.take_pairing(pairing, built_in_codecs());
    return {};
}

// Connects to the target's one gateway and opens the session there.
Status open_at(const ConnectionOptions &o, const ClientTarget &t, std::unique_ptr<ClientConnection> &out) {
    FrameStream stream;
    Status status = connect_gateway(t, stream);
    if (status && t.trace && stream.secured()) trace_line("NymOpen TLS " + stream.tls_description());
    out = std::make_unique<ClientConnection>(Role::caller, std::move(stream), t.trace);
    if (status) status = open_session(*out, o, t);
    return status;
}

// Failures after which the next gateway of a group is tried: the gateway
// could not be reached or did not answer, it is stopping or full, it does
// not speak this protocol, or it has no idle server of the program. Nothing
// has been called yet. Any other failure (the options, the configuration,
// a refused logon or address) would be the same at every gateway.
bool next_gateway_may_help(const Status &s) {
    for (const std::string_view k : {key::communication, key::closed, key::timeout, key::protocol,
                                     key::not_registered, key::busy, key::limit}) {
        if (s.key() == k) return true;
    }
    return false;
}

// Why one gateway of a group failed, short enough for several of them to
// fit into the last error's message: "refused", "not registered", else the
// failure's own message.
std::string short_reason(const Status &s, const std::string &where) {
    if (s.key() == key::not_registered) return "not registered";
    if (s.key() == key::busy) return "all servers busy";
    std::string_view text = s.message();
    const std::string prefix = "connection to " + where;
    if (text.substr(0, prefix.size()) == prefix && text.find(';') == std::string_view::npos) {
        text.remove_prefix(prefix.size());
        if (!text.empty() && text.front() == ':') text.remove_prefix(1);
        if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    return std::string(text);
}

// The gateways' indexes in the order the caller tries them.
std::vector<std::size_t> group_order(const ClientTarget &t) {
    std::vector<std::size_t> order(t.group.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (t.order == GatewayOrder::random) {
        thread_local std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
            ::getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count()));
        std::shuffle(order.begin(), order.end(), random);
    }
    return order;
}

// Tries the gateways of the group one after the other until one opens the
// session. The failure names every gateway tried and why it failed; its
// key is NYM_ERROR_BUSY when a gateway had the program but all its servers
// busy, else NYM_ERROR_NOT_REGISTERED when one did not have it, else the
// first gateway's; a failure that another gateway would not mend ends the
// search with its own key.
Status open_in_group(const ConnectionOptions &o, const ClientTarget &t,
                     std::unique_ptr<ClientConnection> &out) {
    std::string tried;
    Status deciding;
    bool busy = false;
    bool not_registered = false;
    for (const std::size_t i : group_order(t)) {
        ClientTarget one = t;
        one.aim_at(t.group[i]);
        const Status s = open_at(o, one, out);
        if (s) return s;
        out.reset();
        const std::string where = address_text(one.host, one.port);
        if (t.trace) trace_line("NymOpen gateway " + where + " failed: " + s.message());
        tried += (tried.empty() ? "" : "; ") + where + ": " + short_reason(s, where);
        if (deciding.ok()) deciding = s;
        busy = busy || s.key() == key::busy;
        not_registered = not_registered || s.key() == key::not_registered;
        if (!next_gateway_may_help(s)) {
            deciding = s;
            break;
        }
    }
    out.reset();
    std::string_view k = deciding.key();
    if (next_gateway_may_help(deciding)) {
        if (busy) {
            k = key::busy;
        } else if (not_registered) {
            k = key::not_registered;
        }
    }
    return Status::fail(k, "no gateway of destination " + t.destination + " took the call: " + tried,
                        deciding.internal());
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
    std::unique_ptr<ClientConnection> c;
    status = target.group.empty() ? open_at(*options, target, c) : open_in_group(*options, target, c);
    if (!status) {
        if (target.trace) trace_line("NymOpen failed: " + status.message());
        return 0;
    }
    if ((c->session_codecs() & target.compression) != 0) c->codec = target.compression;
    c->call_timeout_ms = target.call_timeout_ms;
    c->max_table_bytes = target.max_table_bytes;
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
