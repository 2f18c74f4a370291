"""A program that waits in the library until a signal ends the wait, for
the tests of Ctrl-C. argv[1] says what it waits in:

  call DEST        a call of Z_WAIT (the server holds it until told)
  connect DEST     an open of DEST, whose one server is busy
  register -a ...  a registration trying again (nothing listens there)
  quiet DEST       a call of Z_WAIT with a SIGUSR1 handler that does not raise
  close DEST       a call of Z_WAIT with a SIGTERM handler that closes the connection

It prints "waiting" before the wait, then how the wait ended, and exits 5
after a KeyboardInterrupt, 0 after a wait that ended otherwise."""

import signal
import sys
import time

import nym

what, args = sys.argv[1], sys.argv[2:]
started = time.monotonic()
connection = None


def report(text):
    print(f"{text} after {time.monotonic() - started:.3f} s", flush=True)


signals = []


def note(number, frame):
    signals.append(number)
    print("got signal", flush=True)


if what == "quiet":
    signal.signal(signal.SIGUSR1, note)
if what == "close":
    signal.signal(signal.SIGTERM, lambda number, frame: connection.close())

try:
    print("waiting", flush=True)
    if what == "connect":
        nym.connect(args[0])
    elif what == "register":
        nym.Server(options=args).register()
    else:
        connection = nym.connect(args[0])
        reply = connection.call("Z_WAIT", imports={"DONE": 1})
        report(f"answered {reply['DONE']!r} signals {signals}")
except KeyboardInterrupt:
    report(f"interrupted closed {connection.closed if connection is not None else None}")
    sys.exit(5)
except nym.Error as failed:
    report(f"failed {type(failed).__name__} {failed.key} closed {connection.closed}")
