"""A 100 MiB table from a Python caller to a Python server and back. The
caller copies the bytes once, into the library's table; the server sends
the received table back without copying it; the caller reads the lines of
the reply in place."""

import hashlib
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
