"""A Python server with the functions the tests call; registration options
are its arguments. The folder named by NYM_TEST_MARKS receives a file named
after each function when its handler starts; Z_WAIT then waits (bounded)
for the file "go" there."""

import os
import pathlib
import sys
import time

import nym

MARKS = pathlib.Path(os.environ.get("NYM_TEST_MARKS", "."))
WAIT_LIMIT = 120.0

server = nym.Server(options=sys.argv[1:])


def mark(name):
    (MARKS / name).write_text("")


@server.function("Z_ECHO", doc="IN back as OUT, the table LINES back as BACK.")
def echo(call):
    data = call.receive(parameters={"IN": 64}, tables=["LINES"])
    tables = {}
    if data.tables["LINES"] is not None:
        tables["BACK"] = data.tables["LINES"]
    call.reply(parameters={"OUT": data.parameters["IN"].rstrip()}, tables=tables)


@server.function("Z_RAISE", doc="Raises the exception NAME with MESSAGE.")
def raise_named(call):
    data = call.receive(parameters={"NAME": 30, "MESSAGE": 8000})
    raise nym.Raise(data.parameters["NAME"].decode().rstrip(), data.parameters["MESSAGE"].decode().rstrip())


@server.function("Z_BROKEN", doc="A handler that fails with a Python exception.")
def broken(call):
    raise ValueError("broken on purpose")


@server.function("Z_BROKEN_LONG", doc="Fails with a message longer than what travels.")
def broken_long(call):
    raise KeyError("ü" * 5000)


@server.function("Z_EXIT", doc="Ends the server with status 7.")
def exit_server(call):
    sys.exit(7)


@server.function("Z_WAIT", doc="Waits for the file go in the marks folder.")
def wait(call):
    mark("Z_WAIT")
    deadline = time.monotonic() + WAIT_LIMIT
    while not (MARKS / "go").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    return {"DONE": "X"}


@server.function("Z_LATE_TABLE", doc="Touches a table of a call after the call has ended.")
def late_table(call):
    global kept
    kept = call.receive(tables=["LINES"]).tables["LINES"]


@server.function("Z_KEPT", doc="Reads the table Z_LATE_TABLE kept: refused, the call has ended.")
def read_kept(call):
    try:
        len(kept)
    except ValueError as refused:
        return {"TEXT": str(refused)}
    return {"TEXT": "read"}


if __name__ == "__main__":
    server.serve_forever(retry_delay=1.0)
