#include "wait.h"

#include <cerrno>

namespace nym::net {
namespace {

struct ThreadCheck {
    WaitCheck check = nullptr;
    void *context = nullptr;
    int interval_ms = 0;
};

thread_local ThreadCheck t_check;

// Milliseconds until deadline, rounded up so that a wait never ends just
// before it is due; 0 once it has passed.
int milliseconds_until(WaitClock::time_point deadline) {
    const auto left = deadline - WaitClock::now();
    if (left <= WaitClock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < 3600000 ? static_cast<int>(ms) : 3600000;
}

// Polls fds[0 .. count-1]; when has_cancel, the last of them is the cancel
// event. Without a wait check the poll waits as long as the deadline says;
// with one, never longer than its interval, after which the check is asked.
Waited poll_until(pollfd *fds, std::size_t count, bool has_cancel, bool limited,
                  WaitClock::time_point deadline, int &poll_error) {
    poll_error = 0;
    for (;;) {
        int timeout_ms = limited ? milliseconds_until(deadline) : -1;
        const ThreadCheck check = t_check;
        if (check.check != nullptr && (timeout_ms < 0 || timeout_ms > check.interval_ms))
            timeout_ms = check.interval_ms;
        for (std::size_t i = 0; i < count; ++i) fds[i].revents = 0;
        const int n = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
        if (n < 0 && errno != EINTR) {
            poll_error = errno;
            return Waited::ready;
        }
        if (n > 0 && has_cancel && fds[count - 1].revents != 0) return Waited::cancelled;
        if (n > 0) return Waited::ready;
        if (limited && WaitClock::now() >= deadline) return Waited::timed_out;
        if (check.check != nullptr && check.check(check.context) != 0) return Waited::cancelled;
    }
}

}  // namespace

Waited wait_for(int fd, short events, bool limited, WaitClock::time_point deadline, int cancel_fd) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const bool has_cancel = cancel_fd >= 0;
    int ignored = 0;
    return poll_until(fds, has_cancel ? 2 : 1, has_cancel, limited, deadline, ignored);
}

Waited wait_for_any(pollfd *fds, std::size_t count, int timeout_ms, int cancel_fd, int &poll_error) {
    const bool has_cancel = cancel_fd >= 0;
    if (has_cancel) fds[count] = {cancel_fd, POLLIN, 0};
    const bool limited = timeout_ms >= 0;
    const auto deadline = WaitClock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    return poll_until(fds, has_cancel ? count + 1 : count, has_cancel, limited, deadline, poll_error);
}

bool pause_for(WaitClock::duration duration, int cancel_fd) {
    pollfd fds[1] = {{cancel_fd, POLLIN, 0}};
    const bool has_cancel = cancel_fd >= 0;
    int ignored = 0;
    return poll_until(fds, has_cancel ? 1 : 0, has_cancel, true, WaitClock::now() + duration, ignored) !=
           Waited::cancelled;
}

void set_wait_check(WaitCheck check, void *context, int interval_ms) {
    t_check = check != nullptr ? ThreadCheck{check, context, interval_ms} : ThreadCheck{};
}

bool wait_check_installed() {
    return t_check.check != nullptr;
}

}  // namespace nym::net
