"""Python servers: the example server and caller, nymcall to a Python
server, named exceptions both ways, handlers that fail, and a server killed
in the middle of a call."""

import collections.abc
import os
import re
import signal
import subprocess
import sys
import threading

import pytest

import nym
from conftest import EXAMPLES, STEP_LIMIT, wait_until


def test_the_example_caller_calls_the_example_server(network):
    network.start_python_server(EXAMPLES / "server.py", network.register_args())
    done = network.python(EXAMPLES / "caller.py", network.FILER, input=b"hello\nWorld 42\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"2 lines\nHELLO\nWORLD 42\n"


def test_nymcall_calls_a_python_server(network, tmp_path):
    network.start_python_server(EXAMPLES / "server.py", ["-D" + network.FILER])
    (tmp_path / "in.txt").write_bytes(b"abc\n" + b"x" * 30 + b"\n")
    out = tmp_path / "out.dat"
    done = network.nymcall("-d", network.FILER, "-F", "Z_UPPER", "-T", f"LINES,20,r={tmp_path / 'in.txt'},w={out}")
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == b"ABC".ljust(20) + b"X" * 20


def test_a_named_exception_reaches_python_and_nymcall_callers(network):
    network.start_python_server(EXAMPLES / "server.py", network.register_args())
    done = network.python(EXAMPLES / "caller.py", network.FILER, input=b"")
    assert done.returncode == 1
    assert done.stderr == b"exception NO_LINES: the table LINES holds no lines\n"
    done = network.nymcall("-d", network.FILER, "-F", "Z_UPPER")
    assert done.returncode == 1
    assert b"NYM error : operation/code NO_LINES" in done.stderr
    assert b"the table LINES holds no lines" in done.stderr


@pytest.mark.parametrize("name, message, arrives", [
    ("NOT_FOUND", "no such thing", "no such thing"),
    ("X", "", ""),
    ("UMLAUT", "Grüße", "Grüße"),
    # Whole, not cut to the 127 bytes of the C record's internal field.
    ("LONG", "ä" * 2000, "ä" * 2000),
    # Up to the 4096 bytes that travel, cut at a character boundary.
    ("LONGER", "x" + "é" * 3000, "x" + "é" * 2047),
])
def test_a_raised_exception_carries_its_name_and_message(network, functions_server, name, message, arrives):
    with nym.connect(network.FILER) as connection:
        with pytest.raises(nym.RemoteError) as raised:
            connection.call("Z_RAISE", exports={"NAME": name, "MESSAGE": message})
        assert not isinstance(raised.value, nym.RemoteSystemError)
        assert raised.value.name == name
        assert raised.value.key == "NYM_ERROR_EXCEPTION"
        assert raised.value.message == arrives
        assert raised.value.internal == arrives
        assert str(raised.value) == f"{name}: {arrives}"
        # The server goes on serving on the same connection.
        assert connection.call("Z_ECHO", exports={"IN": "still"}, imports={"OUT": 5})["OUT"] == b"still"


def test_a_failing_handler_tells_the_caller_why_and_logs_its_traceback(network, functions_server):
    with nym.connect(network.FILER) as connection:
        with pytest.raises(nym.CallError) as failed:
            connection.call("Z_BROKEN")
        assert failed.value.key == "NYM_ERROR_FUNCTION_FAILED"
        assert failed.value.message == "function Z_BROKEN failed: ValueError: broken on purpose"
        with pytest.raises(nym.CallError) as failed:
            connection.call("Z_BROKEN_LONG")
        # Up to the message limit, whole characters.
        whole = "function Z_BROKEN_LONG failed: KeyError: '" + "ü" * 5000 + "'"
        assert failed.value.message == whole.encode()[:4096].decode(errors="ignore")
        assert len(failed.value.message.encode()) in (4095, 4096)
        assert connection.call("Z_ECHO", exports={"IN": "on"}, imports={"OUT": 2})["OUT"] == b"on"
    log = functions_server.log_path
    assert wait_until(lambda: b"ValueError: broken on purpose" in log.read_bytes())
    text = log.read_text(errors="replace")
    assert "handler of Z_BROKEN failed" in text
    assert re.search(r'File ".*functions_server\.py", line \d+, in broken\n', text), text


def test_a_reply_is_a_mapping_of_its_parameters(network, functions_server):
    with nym.connect(network.FILER) as connection:
        reply = connection.call("Z_ECHO", exports={"IN": "x"}, imports={"OUT": 2, "MISSING": 1})
    assert "OUT" in reply and "IN" not in reply
    assert reply.get("OUT") == b"x " and reply.get("IN") is None and reply.get("IN", b"-") == b"-"
    assert dict(reply) == {"OUT": b"x ", "MISSING": b" "}
    assert len(reply) == 2 and sorted(reply) == ["MISSING", "OUT"]
    assert dict(reply.items()) == reply.parameters and list(reply.keys()) == list(reply.parameters)
    assert isinstance(reply, collections.abc.Mapping)
    assert reply == {"OUT": b"x ", "MISSING": b" "}
    with pytest.raises(KeyError) as missing:
        reply["IN"]
    assert missing.value.args == ("IN",)


@pytest.mark.parametrize("arguments, error, words", [
    ({"imports": {"SUM": "32"}}, TypeError, "imports: the width of 'SUM' must be an int, not str"),
    ({"imports": {"SUM": None}}, TypeError, "imports: the width of 'SUM' must be an int, not NoneType"),
    ({"imports": {"SUM": 0}}, ValueError, "imports: the width of 'SUM' must be from 1 to 2147483647, not 0"),
    ({"imports": {"SUM": 2**31}}, ValueError, "not 2147483648"),
    ({"imports": ["SUM"]}, TypeError, "imports must be a mapping of names, not list"),
    ({"exports": {"IN": 5}}, TypeError, "exports: the value of 'IN' must be str, bytes or a bytes-like object, not int"),
    ({"exports": "IN=5"}, TypeError, "exports must be a mapping of names, not str"),
    ({"tables": {"LINES": "x"}}, TypeError, "tables: 'LINES' must be a nym.Table, a nym.CallTable or a width, not str"),
    ({"tables": {"LINES": 0}}, ValueError, "tables: the width of 'LINES' must be from 1 to 2147483647, not 0"),
    ({"exports": {"": "x"}}, ValueError, "must not be empty"),
    ({"exports": {7: "x"}}, TypeError, "a parameter or table name must be str or bytes, not int"),
])
def test_bad_call_arguments_are_refused_before_the_call(network, functions_server, arguments, error, words):
    marks = functions_server.marks
    with nym.connect(network.FILER) as connection:
        with pytest.raises(error) as refused:
            connection.call("Z_WAIT", **arguments)
        assert words in str(refused.value)
        assert not (marks / "Z_WAIT").exists()
        # The connection goes on.
        assert connection.call("Z_ECHO", exports={"IN": "on"}, imports={"OUT": 2})["OUT"] == b"on"


EXIT_BETWEEN_SESSIONS = """
import sys, threading, time, nym
server = nym.Server(options=sys.argv[2:])
server.install("Z_ANY", lambda call: None)
threading.Thread(target=server.serve_forever, daemon=True).start()
for attempt in range(1000):  # until the thread has registered
    try:
        connection = nym.connect(sys.argv[1])
        break
    except nym.Error:
        time.sleep(0.01)
with connection:
    connection.call("Z_ANY")
# The session has ended: the server thread comes back from the library
# while the interpreter ends.
"""


def test_a_process_exits_cleanly_while_a_daemon_thread_serves(network):
    for _ in range(5):
        done = network.run([sys.executable, "-c", EXIT_BETWEEN_SESSIONS, network.FILER] + network.register_args())
        assert (done.returncode, done.stderr) == (0, b"")


EXIT_WITH_OPEN_CONNECTIONS = """
import sys, nym
connection = nym.connect(sys.argv[1])
connection.call("Z_ECHO", exports={"IN": "x"}, imports={"OUT": 1})
registration = nym.Server(options=sys.argv[2:]).register()
# Neither is closed: the interpreter collects them as it ends.
"""


def test_a_process_exits_cleanly_with_its_connections_left_open(network, functions_server):
    done = network.run([sys.executable, "-c", EXIT_WITH_OPEN_CONNECTIONS, network.FILER] + network.register_args())
    assert (done.returncode, done.stderr) == (0, b"")
    # Both were closed on the way out: the gateway saw them go.
    assert wait_until(lambda: "the caller closed" in network.gateway_log()), network.gateway_log()
    assert wait_until(lambda: "dropped registration of program" in network.gateway_log()), network.gateway_log()


def test_a_handler_that_exits_aborts_the_call_and_ends_the_server(network, functions_server):
    with nym.connect(network.FILER) as connection:
        with pytest.raises(nym.CallError) as failed:
            connection.call("Z_EXIT")
    assert failed.value.message == "the server is stopping"
    assert functions_server.wait(timeout=STEP_LIMIT) == 7


def test_parameters_and_tables_go_there_and_back(network, functions_server):
    lines = nym.Table(10, ["one", "two", "three"], name="LINES")
    with nym.connect(network.FILER) as connection:
        reply = connection.call("Z_ECHO", exports={"IN": b"\x01bytes\xff"}, imports={"OUT": 10, "MISSING": 3},
                                tables={"LINES": lines, "BACK": 6})
    assert reply.parameters == {"OUT": b"\x01bytes\xff   ", "MISSING": b"   "}
    # BACK was a width: a new table, lines cut to its width.
    assert [bytes(line) for line in reply.tables["BACK"]] == [b"one   ", b"two   ", b"three "]
    assert reply.tables["LINES"] is lines


def test_a_table_of_an_ended_call_is_refused(network, functions_server):
    with nym.connect(network.FILER) as connection:
        connection.call("Z_LATE_TABLE", tables={"LINES": nym.Table(4, ["a"])})
        reply = connection.call("Z_KEPT", imports={"TEXT": 80})
    assert b"has ended" in reply["TEXT"]


def test_a_table_with_live_line_views_cannot_receive_a_reply(network, functions_server):
    back = nym.Table(4, ["old"])
    view = back[0]
    with nym.connect(network.FILER) as connection:
        with pytest.raises(BufferError):
            connection.call("Z_ECHO", tables={"LINES": nym.Table(4, ["new"]), "BACK": back})
        del view
        connection.call("Z_ECHO", tables={"LINES": nym.Table(4, ["new"]), "BACK": back})
    assert bytes(back[0]) == b"new "


def test_other_threads_run_while_a_call_waits(network, functions_server):
    # The handler waits for a file that only this process's other thread
    # writes, once it sees the handler has started: the call can only end
    # if that thread runs while this one waits in the library.
    marks = functions_server.marks

    def release_handler():
        if wait_until(lambda: (marks / "Z_WAIT").exists()):
            (marks / "go").write_text("")

    helper = threading.Thread(target=release_handler)
    helper.start()
    with nym.connect(network.FILER) as connection:
        reply = connection.call("Z_WAIT", imports={"DONE": 1})
    helper.join()
    assert reply["DONE"] == b"X"


CALLER = """
import sys
import nym
try:
    nym.connect(sys.argv[1]).call("Z_WAIT")
except nym.Error as failed:
    print(type(failed).__name__, failed.key, failed.message)
    sys.exit(3)
"""


def test_a_server_killed_in_a_call_gives_the_caller_an_error(network, functions_server):
    caller = subprocess.Popen([sys.executable, "-c", CALLER, network.FILER], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=network.env(), cwd=network.dir)
    try:
        assert wait_until(lambda: (functions_server.marks / "Z_WAIT").exists())
        os.kill(functions_server.pid, signal.SIGKILL)
        out, err = caller.communicate(timeout=STEP_LIMIT)
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert caller.returncode == 3, err
    assert out.startswith(b"CallError "), out


def test_lenient_registration_leaves_the_programs_own_options_alone(network):
    options = network.register_args() + ["--colour", "blue"]
    with pytest.raises(nym.Error) as refused:
        nym.Server(options=options).register()
    assert "--colour" in refused.value.message
    connection = nym.Server(options=options, lenient=True).register()
    assert network.wait_for_registrations(1)
    connection.close()
