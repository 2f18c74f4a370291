// NymAccept: register with the gateway under a program ID.
#include <string>

#include "argv.h"
#include "config.h"
#include "errors.h"
#include "server.h"
#include "trace.h"

namespace nym::net {
namespace {

struct Registration {
    std::string program_id;
    std::string host;
    std::string service;
    std::uint16_t port = 0;
    int connect_timeout_ms = kDefaultConnectTimeoutMs;
    int handshake_timeout_ms = kDefaultHandshakeTimeoutMs;
    bool trace = false;
};

Status registration_from(const AcceptOptions &o, Registration &r) {
    if (o.missing_value != nullptr) {
        return Status::fail(key::argument, std::string("option ") + o.missing_value + " needs a value");
    }
    if (o.first_unknown != nullptr) {
        return Status::fail(key::argument, std::string("unknown argument '") + o.first_unknown +
                                               "' (registration options: -a -g -x -D -t)");
    }
    r.trace = o.trace;
    if (o.destination != nullptr) {
        Destination d;
        if (Status s = load_destination(o.destination, d); !s) return s;
        if (d.type != DestinationType::registered) {
            return Status::fail(key::config, "destination " + d.name + " is not of TYPE=R");
        }
        r.program_id = d.program_id;
        r.host = d.host;
        r.service = d.service;
        r.connect_timeout_ms = d.connect_timeout_ms;
        r.handshake_timeout_ms = d.handshake_timeout_ms;
        r.trace = r.trace || d.trace;
    }
    if (o.program_id != nullptr) r.program_id = o.program_id;
    if (o.gateway_host != nullptr) r.host = o.gateway_host;
    if (o.gateway_service != nullptr) r.service = o.gateway_service;
    if (r.program_id.empty()) return Status::fail(key::argument, "no program ID given (-a or -D)");
    if (r.host.empty()) return Status::fail(key::argument, "no gateway host given (-g or -D)");
    if (r.service.empty()) return Status::fail(key::argument, "no gateway service given (-x or -D)");
    return resolve_service(r.service, r.port);
}

Status register_program(ServerConnection &c, const Registration &r) {
    FrameStream &stream = c.stream();
    if (Status s = stream.exchange_preamble(r.handshake_timeout_ms); !s) return s;
    proto::Bytes &out = c.out();
    out.clear();
    if (proto::Status e = proto::write_register(out, r.program_id); !e) {
        return Status::fail(key::argument, std::string("cannot register: ") + e.reason());
    }
    if (Status s = stream.send(out.data(), out.size()); !s) return s;
    proto::FrameResult f;
    if (Status s = stream.receive(f, r.handshake_timeout_ms); !s) return s;
    if (f.header.type == proto::FrameType::registered && proto::read_empty(f.payload)) return {};
    proto::Refusal refusal;
    stream.close();
    if ((f.header.type == proto::FrameType::refused || f.header.type == proto::FrameType::error) &&
        proto::read_refusal(f.payload, refusal)) {
        return Status::fail(refusal.key.empty() ? key::communication : refusal.key,
                            std::string(refusal.message), "gateway " + stream.peer());
    }
    return Status::fail(key::protocol, std::string("unexpected ") + proto::frame_type_name(f.header.type) +
                                           " from " + stream.peer() + " during registration");
}

}  // namespace

ConnectionHandle accept_connection(char **argv, Status &status) {
    Registration r;
    const AcceptOptions options = scan_accept_options(argv);
    status = registration_from(options, r);
    const bool trace = r.trace || options.trace;
    if (trace) {
        trace_line("NymAccept program " + trace_quote(r.program_id) + " gateway " + trace_quote(r.host) +
                   " service " + trace_quote(r.service));
    }
    Socket socket;
    if (status) status = connect_tcp(r.host, r.port, r.connect_timeout_ms, socket);
    auto c = std::make_unique<ServerConnection>(
        Role::server, FrameStream(std::move(socket), address_text(r.host, r.port)), trace);
    c->program_id = r.program_id;
    if (status) status = register_program(*c, r);
    if (!status) {
        if (trace) trace_line("NymAccept failed: " + status.message());
        return 0;
    }
    const ConnectionHandle handle = add_connection(std::move(c));
    if (trace) trace_line("NymAccept -> handle " + std::to_string(handle));
    return handle;
}

}  // namespace nym::net
