// NymAccept: register with the gateway (or every gateway of a group) under a
// program ID, trying again for a while when the gateway cannot be reached.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "argv.h"
#include "config.h"
#include "errors.h"
#include "server.h"
#include "trace.h"
#include "wait.h"

namespace nym::net {
namespace {

using Clock = std::chrono::steady_clock;

// The pause before the first retry; it doubles after each, up to the cap,
// and each pause is drawn from its upper half so that servers that lost
// the same gateway do not all come back at the same instant.
constexpr int kFirstRetryDelayMs = 100;
constexpr int kMaxRetryDelayMs = 1000;

// Later sources win: the destination is read first, the environment may then replace its retry
// time and table limit, and the options replace its program ID, host and service. On failure r
// keeps what was filled in so far, which accept_connection uses for nothing but its trace line.
Status registration_from(const AcceptOptions &o, bool lenient, Registration &r) {
    if (o.missing_value != nullptr) {
        return Status::fail(key::argument, std::string("option ") + o.missing_value + " needs a value");
    }
    if (o.first_unknown != nullptr && !lenient) {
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
        take_endpoint(d, r);
        r.register_retry_ms = d.register_retry_ms;
    }
    if (Status s = milliseconds_from_environment(kRegisterRetryEnvironment, r.register_retry_ms); !s)
        return s;
    if (Status s = table_bytes_from_environment(kMaxTableBytesEnvironment, r.max_table_bytes); !s) return s;
    if (o.program_id != nullptr) r.program_id = o.program_id;
    // -g and -x replace a group by one gateway, as for a caller.
    if (o.gateway_host != nullptr) {
        // Clearing the group is what sends accept_connection down its single-gateway path. With -g
        // alone the service keeps the value r already had.
        r.host = o.gateway_host;
        r.group.clear();
    }
    if (o.gateway_service != nullptr) {
        r.service = o.gateway_service;
        r.group.clear();
    }
    if (r.program_id.empty()) return Status::fail(key::argument, "no program ID given (-a or -D)");
    if (r.host.empty()) return Status::fail(key::argument, "no gateway host given (-g or -D)");
    if (r.service.empty()) return Status::fail(key::argument, "no gateway service given (-x or -D)");
    return resolve_service(r.service, r.port);
}

Status register_program(ServerConnection &c, const Registration &r) {
    return c.handshake(
        r.handshake_timeout_ms, [&](proto::Bytes &out) { return proto::write_register(out, r.program_id); },
        [](const proto::FrameResult &f) {
            // Both the frame type and an empty payload are required, so a registered frame that
            // carries anything else does not pass as the answer.
            return f.header.type == proto::FrameType::registered && proto::read_empty(f.payload).ok();
        },
        "cannot register", "during registration");
}

}  // namespace

// Connects, then registers on the new stream. The returned pointer is not null even after a
// failure, so callers must go by status and not by the pointer.
std::unique_ptr<ServerConnection> try_register(const Registration &r, bool trace, Status &status,
                                               bool &passing) {
    FrameStream stream;
    bool unreachable = false;
    // A TLS failure (a certificate that does not verify, a gateway without
    // TLS) is not the gateway being away: it is not tried again.
    status = connect_gateway(r, stream, &unreachable);
    if (status && trace && stream.secured()) trace_line("NymAccept TLS " + stream.tls_description());
    auto c = std::make_unique<ServerConnection>(Role::server, std::move(stream), trace);
    c->program_id = r.program_id;
    c->max_table_bytes = r.max_table_bytes;
    // Covers the connect alone; after a successful connect it is false until the registration
    // below decides.
    passing = !status && unreachable;
    if (status) {
        status = register_program(*c, r);
        // Past the connect, only a closed connection may pass when tried again; a failure with
        // another key ends the retries at once.
        passing = !status && status.key() == key::closed;
    }
    return c;
}

int jittered(int delay_ms) {
    // One generator per thread: servers may register from several threads.
    thread_local std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        ::getpid() ^ ::gettid() ^ Clock::now().time_since_epoch().count()));
    // For 100, half is 50 and the remainder lies in 0 to 50, so the pause is 50 to 100 with both
    // ends possible. The + 1 keeps the divisor above zero for a delay of 0. A negative delay must
    // not be passed: -1 would make the divisor 0.
    const int half = delay_ms / 2;
    return half + static_cast<int>(random() % static_cast<unsigned>(delay_ms - half + 1));
}

ConnectionHandle accept_connection(char **argv, Status &status, bool lenient) {
    Registration r;
    const AcceptOptions options = scan_accept_options(argv);
    status = registration_from(options, lenient, r);
    // registration_from can fail before it sets r.trace, so the option itself is asked too and
    // such a failure is still traced.
    const bool trace = r.trace || options.trace;
    if (trace && r.group.empty()) {
        trace_line("NymAccept program " + trace_quote(r.program_id) + " gateway " + trace_quote(r.host) +
                   " service " + trace_quote(r.service) + (r.tls.enabled ? " tls on" : " tls off"));
    } else if (trace) {
        std::string gateways;
        for (const GatewayAddress &g : r.group)
            gateways += (gateways.empty() ? "" : ", ") + address_text(g.host, g.port);
        trace_line("NymAccept program " + trace_quote(r.program_id) + " gateways " + gateways +
                   (r.tls.enabled ? " tls on" : " tls off"));
    }
    std::unique_ptr<ServerConnection> c;
    if (status && !r.group.empty()) {
        c = RegistrationGroup::register_all(r, trace, status);
    } else if (status) {
        // The deadline is fixed before the first attempt but looked at only after one, so a retry
        // time of 0 still gives one attempt, and an attempt under way is not cut short by it.
        const auto give_up = Clock::now() + std::chrono::milliseconds(r.register_retry_ms);
        int delay_ms = kFirstRetryDelayMs;
        for (;;) {
            bool passing = false;
            c = try_register(r, trace, status, passing);
            const auto now = Clock::now();
            if (status || !passing || now >= give_up) break;
            // Cut to the time left, so that a last attempt is made when the deadline comes: with
            // 250 ms allowed and 180 ms gone, a drawn pause of 150 ms becomes 70.
            const auto pause =
                std::min<Clock::duration>(std::chrono::milliseconds(jittered(delay_ms)), give_up - now);
            if (trace) {
                trace_line(
                    "NymAccept " + status.message() + "; trying again in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) +
                    " ms");
            }
            if (!pause_for(pause, -1)) {
                // The last failure's message is read before status is overwritten, so it survives
                // inside the new one.
                status = Status::fail(key::cancelled,
                                      "cancelled while waiting to register again (" + status.message() + ")");
                break;
            }
            // Before jitter the delays run 100, 200, 400, 800 and then stay at 1000.
            delay_ms = std::min(delay_ms * 2, kMaxRetryDelayMs);
        }
    }
    // c may hold the object of a failed attempt here, or be null when the options were refused.
    // Either way it goes with this return, and only a registered connection gets a handle.
    if (!status) {
        if (trace) trace_line("NymAccept failed: " + status.message());
        return 0;
    }
    const ConnectionHandle handle = add_connection(std::move(c));
    if (trace) trace_line("NymAccept -> handle " + std::to_string(handle));
    return handle;
}

}  // namespace nym::net
