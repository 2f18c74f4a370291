"""Threads: a server and its callers in one Python process, each caller
thread with a connection of its own, all calls at once."""

import re
import threading

import nym

CALLERS = 4
CALLS = 200


def test_a_server_thread_serves_caller_threads_of_the_same_process(network):
    server = nym.Server(program_id=network.program_id, gateway=("127.0.0.1", network.port))
    served = []

    @server.function("Z_TWICE", doc="TEXT twice as OUT.")
    def twice(call):
        text = call.receive(parameters={"TEXT": 20}).parameters["TEXT"].rstrip()
        served.append(threading.get_ident())
        return {"OUT": text * 2}

    # One registration per caller: the gateway gives each caller's session a
    # server connection of its own, which ends with the session.
    connections = [server.register() for _ in range(CALLERS)]
    servers = [threading.Thread(target=server.serve, args=(c,)) for c in connections]
    for thread in servers:
        thread.start()
    failures = []

    def caller(number):
        try:
            with nym.connect(network.FILER) as connection:
                for i in range(CALLS):
                    text = f"{number}:{i}"
                    reply = connection.call("Z_TWICE", exports={"TEXT": text}, imports={"OUT": 40})
                    if reply["OUT"].rstrip() != (text * 2).encode():
                        failures.append((number, i, reply["OUT"]))
        except Exception as error:  # reported below, in the test's thread
            failures.append((number, repr(error)))

    callers = [threading.Thread(target=caller, args=(n,)) for n in range(CALLERS)]
    for thread in callers:
        thread.start()
    for thread in callers + servers:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in callers + servers)
    assert failures == []
    assert len(served) == CALLERS * CALLS
    # Served on the server threads, never on the callers'.
    assert set(served) <= {thread.ident for thread in servers}


def test_the_library_version_is_the_projects():
    assert re.fullmatch(r"\d+\.\d+\.\d+", nym.library_version())
