// Every wait of the library on a socket or a pause goes through here, so
// that two things besides readiness and time can end it: the connection's
// cancel event (NymCancel) and the calling thread's wait check
// (NymSetWaitCheck), which is asked every interval while the thread waits.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

#include "nym.h"

namespace nym::net {

using WaitClock = std::chrono::steady_clock;

enum class Waited {
    ready,      // an awaited event (or an error of the fd) is there
    timed_out,  // the deadline has passed
    cancelled,  // the cancel event fired, or the wait check asked to stop
};

// Waits until fd has one of events, until deadline when limited. cancel_fd,
// when >= 0, is the event that cancels the wait. When poll itself fails,
// gives ready: the read or write that follows reports the fault.
Waited wait_for(int fd, short events, bool limited, WaitClock::time_point deadline, int cancel_fd);

// The same for several sockets at once: fds[0 .. count-1] are waited for
// (their revents set as poll sets them); fds[count] must be free, for the
// cancel event. timeout_ms < 0 waits without a time limit. When poll itself
// fails, gives ready with its errno in poll_error (else 0).
Waited wait_for_any(pollfd *fds, std::size_t count, int timeout_ms, int cancel_fd, int &poll_error);

// A pause of duration that ends early, giving false, when cancelled.
bool pause_for(WaitClock::duration duration, int cancel_fd);

// This thread's wait check (NymSetWaitCheck): null check removes it.
void set_wait_check(WaitCheck check, void *context, int interval_ms);
// True when this thread has a wait check: its waits must poll, so that the
// check is asked.
bool wait_check_installed();

}  // namespace nym::net
