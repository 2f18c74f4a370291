"""Tables and memory. A 100 MiB table goes from a Python caller to a Python
server and back: the caller copies the bytes once, into the library's
table; the server sends the received table back without copying it; the
caller reads the lines of the reply in place. The tables of many calls are
freed as they go."""

import hashlib
import resource
import tracemalloc

import nym

MIB = 1024 * 1024
WIDTH = 1024


def test_a_100_mib_table_goes_there_and_back_without_python_copies(network, functions_server):
    data = bytes(range(256)) * (100 * MIB // 256)
    tracemalloc.start()
    try:
        lines = nym.Table.from_bytes(WIDTH, data, name="LINES")
        with nym.connect(network.FILER) as connection:
            reply = connection.call("Z_ECHO", tables={"LINES": lines, "BACK": WIDTH})
        back = reply.tables["BACK"]
        digest = hashlib.sha256()
        for line in back:
            digest.update(line)
        _, python_peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(back) == len(lines) == 100 * MIB // WIDTH
    assert digest.digest() == hashlib.sha256(data).digest()
    # Lines live in the library's memory: Python itself never held a
    # second copy of the table (nor a first one beyond data).
    assert python_peak < 4 * MIB


def test_tables_of_many_calls_are_freed(network, functions_server):
    def calls(count):
        with nym.connect(network.FILER) as connection:
            for _ in range(count):
                lines = nym.Table(WIDTH, [b"x"])
                reply = connection.call("Z_ECHO", tables={"LINES": lines, "BACK": WIDTH})
                assert len(reply.tables["BACK"]) == 1

    calls(500)  # the allocator settles
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    calls(5000)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    # Kept tables would hold 2 x 5000 lines of 1 KiB (about 10 MiB).
    assert grown_kib < 3 * 1024
