// What ends a connection's waits from outside: NymCancel, called from any
// thread or from a signal handler. Each open connection holds a slot of a
// table that is never freed and is read without locks. A wait that polls
// (with a time limit or a wait check) watches the slot's event (an eventfd)
// beside the socket; it becomes readable once the connection is cancelled.
// A receive without either waits in its read alone, as it would without
// cancellation: while it does, the slot holds the socket, and a cancel shuts
// the socket down (shutdown(2)), so that the read returns at once.
#pragma once

#include <cstdint>

#include "nym.h"

namespace nym::net {

struct CancelSlot;

// A connection's slot, taken when the connection is made and given back when
// it goes. The slot's event stays open for the next connection that takes
// the slot: a program that opens and closes connections makes no new file
// descriptors for them.
class Cancellation {
public:
    Cancellation();
    ~Cancellation();
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    // From now on cancel_connection(handle) reaches this connection.
    void publish(ConnectionHandle handle);
    // The event the connection's waits watch (readable once cancelled), or
    // -1 when none could be made (then only requested() tells).
    int fd() const;
    // True once the connection has been cancelled.
    bool requested() const;

    // Around a read that blocks on socket fd: from begin_blocking on, a
    // cancel shuts the socket down. Gives false (and holds nothing) when
    // the connection is cancelled already. end_blocking lets go of the
    // socket and returns once no cancel can still reach it, so that the
    // socket may be closed after it without a cancel ever shutting down
    // another socket that took the same number.
    bool begin_blocking(int fd);
    void end_blocking();

private:
    CancelSlot *slot_;
};

// Cancels the open connection with this handle, or every open connection
// for handle 0. True when one was found. Safe in a signal handler and from
// any thread: it reads atomics, writes to eventfds and shuts down sockets
// that a read blocks on, nothing else, and leaves errno as it was.
bool cancel_connection(ConnectionHandle handle) noexcept;

}  // namespace nym::net
