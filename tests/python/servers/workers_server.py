"""A server of several workers: argv[1] is their number, the rest the
registration options. Z_MEET answers once as many handlers as there are
workers are inside it at once (each waits for the others, bounded);
Z_STOP stops the server, and so does SIGTERM. Prints "stopped" when
serve_forever has returned."""

import signal
import sys
import threading

import nym

workers = int(sys.argv[1])
server = nym.Server(options=sys.argv[2:])
meeting = threading.Barrier(workers, timeout=60)


@server.function("Z_MEET", doc="Answers once every worker is in Z_MEET.")
def meet(call):
    meeting.wait()
    return {"THREAD": str(threading.get_ident())}


@server.function("Z_STOP", doc="Stops the server.")
def stop(call):
    server.stop()


signal.signal(signal.SIGTERM, lambda number, frame: server.stop())
server.serve_forever(retry_delay=1.0, workers=workers)
print("stopped", flush=True)
