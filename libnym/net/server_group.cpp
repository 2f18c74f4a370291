/*
 * Keeps one stream per gateway of a group and takes each through being held, lost and tried again
 * until one of them delivers a session. register_all makes the first attempts and returns a
 * connection that owns the group; wait_for_session later polls the held streams and moves the
 * paired one into that connection. Failures pass through schedule, which sets the next_try and
 * delay_ms that both loops go by. There is no thread behind this: retries and PING answers happen
 * only while one of those two calls is running.
 */
#include "server_group.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.h"
#include "exchange.h"
#include "server.h"
#include "trace.h"
#include "wait.h"

namespace nym::net {
namespace {

// The pauses while no gateway holds the registration: those of a server
// with one gateway.
constexpr int kQuickFirstDelayMs = 100;
constexpr int kQuickMaxDelayMs = 1000;

// Turns a due time into a poll timeout: 1.5 ms left is cut to 1 by the cast and returned as 2.
// Waits are capped at one hour, which also keeps the value within int; the caller's loop works out
// the rest anew.
int milliseconds_until(std::chrono::steady_clock::time_point at) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
    // Rounded up, so that a wait never ends just before the time is due.
    return left > 0 ? static_cast<int>(std::min<long long>(left + 1, 3600000)) : 0;
}

}  // namespace

// Connects nothing yet. Each member gets its own copy of the settings, aimed at its gateway, and
// members_ keeps its size from here on, so pointers to members stay valid.
RegistrationGroup::RegistrationGroup(const Registration &r, bool trace)
    : destination_(r.destination), program_id_(r.program_id), trace_(trace) {
    for (const GatewayAddress &g : r.group) {
        Member m;
        m.settings = r;
        m.settings.aim_at(g);
        m.where = address_text(g.host, g.port);
        members_.push_back(std::move(m));
    }
}

// An open stream is the only mark of a held registration, so closing a member's stream is also
// what gives the registration up.
std::size_t RegistrationGroup::held() const {
    return static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const Member &m) { return m.stream.is_open(); }));
}

// Leaves at untouched when it returns false, so callers must check the result before they use it.
// final_too also counts members whose failure was final.
bool RegistrationGroup::next_due(bool final_too, Clock::time_point &at) const {
    bool any = false;
    for (const Member &m : members_) {
        if (m.stream.is_open() || (m.final && !final_too)) continue;
        at = any ? std::min(at, m.next_try) : m.next_try;
        any = true;
    }
    return any;
}

// m.failure must be set before the call, since the trace line reads it.
void RegistrationGroup::schedule(Member &m, bool quick) {
    const int first = quick ? kQuickFirstDelayMs : kGroupFirstRetryDelayMs;
    const int cap = quick ? kQuickMaxDelayMs : kGroupMaxRetryDelayMs;
    // Lifts a delay of 0 to the first step and holds an older one within this mode's range. Quick:
    // 0 becomes 100, the pause is 50 to 100 ms, and 200 is stored for the next failure.
    m.delay_ms = std::clamp(m.delay_ms, first, cap);
    const int pause = jittered(m.delay_ms);
    m.next_try = Clock::now() + std::chrono::milliseconds(pause);
    m.delay_ms = std::min(m.delay_ms * 2, cap);
    if (trace_) {
        trace_line("NymAccept gateway " + m.where + ": " + m.failure.message() + "; trying again in " +
                   std::to_string(pause) + " ms");
    }
}

void RegistrationGroup::attempt(Member &m, bool quick) {
    bool passing = false;
    Status s;
    std::unique_ptr<ServerConnection> c = try_register(m.settings, trace_, s, passing);
    if (s) {
        // Only the stream is kept; the rest of the temporary connection is dropped, and
        // register_all sets the program ID and table limit again on the one it returns.
        m.stream = std::move(c->stream());
        m.failure = {};
        m.final = false;
        m.delay_ms = 0;
        if (trace_) trace_line("NymAccept registered at gateway " + m.where);
        return;
    }
    m.failure = s;
    m.final = !passing;
    // Only the quick mode sets final failures aside. Outside it they are scheduled like the
    // others.
    if (quick && m.final) {
        if (trace_) trace_line("NymAccept gateway " + m.where + ": " + s.message());
        // Tried again only once another gateway holds the registration.
        m.next_try = Clock::now();
        return;
    }
    schedule(m, quick);
}

// Starts the pauses over at the group's first step, however long they had grown, because the
// gateway did hold the registration until now.
void RegistrationGroup::lost(Member &m, Status why) {
    m.stream.close();
    m.failure = std::move(why);
    m.final = false;
    m.delay_ms = kGroupFirstRetryDelayMs;
    schedule(m, false);
}

Status RegistrationGroup::failure(std::string_view what) const {
    std::string reasons;
    const Status *first = nullptr;
    for (const Member &m : members_) {
        if (m.stream.is_open()) continue;
        reasons += (reasons.empty() ? "" : "; ") + m.where + ": " + m.failure.message();
        // The key and internal text come from the first failed member in the group's order, while
        // the message names them all.
        if (first == nullptr) first = &m.failure;
    }
    return Status::fail(
        first != nullptr ? first->key() : key::communication,
        "no gateway of destination " + destination_ + " " + std::string(what) + ": " + reasons,
        first != nullptr ? first->internal() : std::string());
}

std::unique_ptr<ServerConnection> RegistrationGroup::register_all(const Registration &r, bool trace,
                                                                  Status &status) {
    std::unique_ptr<RegistrationGroup> group(new RegistrationGroup(r, trace));
    const auto give_up = Clock::now() + std::chrono::milliseconds(r.register_retry_ms);
    // Every gateway gets one attempt, even after an earlier one succeeded and even with a retry
    // time of 0.
    for (Member &m : group->members_) group->attempt(m, true);
    while (group->held() == 0) {
        Clock::time_point due;
        // next_due is false once every member has failed for good, which ends the wait before the
        // deadline.
        if (!group->next_due(false, due) || Clock::now() >= give_up) {
            status = group->failure("accepted the registration");
            return nullptr;
        }
        if (!pause_for(std::min(due, give_up) - Clock::now(), -1)) {
            status =
                Status::fail(key::cancelled, "cancelled while waiting to register again at a gateway of " +
                                                 group->destination_);
            return nullptr;
        }
        for (Member &m : group->members_) {
            // Unlike the single-gateway loop, waking at the deadline brings no extra attempt for a
            // member that is not due yet.
            if (!m.final && m.next_try <= Clock::now()) group->attempt(m, true);
        }
    }
    // From here on a gateway that failed is tried again in the background,
    // refusals too, with the group's longer pauses.
    for (Member &m : group->members_) {
        if (m.stream.is_open()) continue;
        m.delay_ms = kGroupFirstRetryDelayMs;
        group->schedule(m, false);
    }
    status = {};
    auto c = std::make_unique<ServerConnection>(Role::server, FrameStream(), trace);
    c->program_id = r.program_id;
    c->max_table_bytes = r.max_table_bytes;
    c->group = std::move(group);
    return c;
}

Status RegistrationGroup::wait_for_session(ServerConnection &c) {
    std::vector<pollfd> polled;
    std::vector<Member *> polled_members;
    for (;;) {
        for (Member &m : members_) {
            // Attempts run in this same thread, so PINGs from the held gateways wait until the
            // attempt returns.
            if (!m.stream.is_open() && m.next_try <= Clock::now()) {
                attempt(m, false);
            }
        }
        Clock::time_point due;
        const bool retrying = next_due(true, due);
        // A scheduled retry does not keep the wait going: if the last held gateway is lost, its
        // next try is at least 500 ms away, and unless another member registers in the pass above,
        // the call fails here.
        if (held() == 0) return failure("holds the registration");
        polled_members.clear();
        bool buffered = false;
        for (Member &m : members_) {
            if (!m.stream.is_open()) continue;
            // The members' streams end their own waits when c is cancelled.
            m.stream.watch_cancel(c.cancellation());
            polled_members.push_back(&m);
            // Bytes a stream has already taken in no longer show up in poll, so they force a
            // timeout of 0 below.
            buffered = buffered || m.stream.has_buffered_bytes();
        }
        // One more entry for the cancel event.
        polled.assign(polled_members.size() + 1, pollfd{-1, 0, 0});
        for (std::size_t i = 0; i < polled_members.size(); ++i)
            polled[i] = {polled_members[i]->stream.fd(), POLLIN, 0};
        const int timeout_ms = buffered ? 0 : retrying ? milliseconds_until(due) : -1;
        int poll_error = 0;
        const Waited waited =
            wait_for_any(polled.data(), polled_members.size(), timeout_ms, c.cancel_fd(), poll_error);
        if (poll_error != 0)
            return Status::fail(key::communication,
                                std::string("waiting for the gateways failed: ") + std::strerror(poll_error));
        if (waited == Waited::cancelled) {
            for (Member &m : members_) m.stream.close();
            return Status::fail(key::cancelled,
                                "cancelled while waiting for a caller at the gateways of " + destination_);
        }
        for (std::size_t i = 0; i < polled_members.size(); ++i) {
            Member &m = *polled_members[i];
            if (polled[i].revents == 0 && !m.stream.has_buffered_bytes()) continue;
            proto::FrameResult f;
            // The time limit keeps a gateway that sent only part of a frame from holding up the
            // others; it is then treated as lost. One frame is taken per member and round.
            if (Status s = m.stream.receive(f, m.settings.handshake_timeout_ms); !s) {
                lost(m, s);
                continue;
            }
            if (f.header.type == proto::FrameType::ping && proto::read_empty(f.payload)) {
                if (Status s = answer_ping(m.stream); !s) lost(m, s);
                continue;
            }
            proto::Pairing pairing;
            if (read_session(f, pairing)) {
                std::string withdrawn;
                for (Member &other : members_) {
                    // The paired member must be skipped, as its stream is handed to c just below.
                    if (&other == &m || !other.stream.is_open()) continue;
                    other.stream.close();
                    withdrawn += (withdrawn.empty() ? "" : ", ") + other.where;
                }
                c.stream().close();
                c.stream() = std::move(m.stream);
                take_session(c, pairing,
                             " at gateway " + m.where +
                                 (withdrawn.empty() ? "" : "; registrations withdrawn at " + withdrawn));
                return {};
            }
            Status ended;
            // An error frame that can be read gives its own reason in ended; anything else,
            // including a PING with a payload, becomes a protocol error. Both cost only this
            // member its registration, and the loop goes on with the others.
            if (f.header.type != proto::FrameType::error ||
                !m.stream.read_refusal(f.payload, key::closed, ended)) {
                ended = m.stream.protocol_error(std::string("unexpected ") +
                                                proto::frame_type_name(f.header.type) + " while registered");
            }
            lost(m, ended);
        }
    }
}

}  // namespace nym::net
