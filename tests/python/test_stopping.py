"""Stopping and waiting: Ctrl-C (SIGINT) ends a wait in the library at once,
in a call, an open, a registration or a server waiting for calls; signal
handlers that do not raise leave the wait alone; timeouts of an open and of
a call; a server of several workers serving callers at once."""

import signal
import sys
import threading
import time

import pytest

import nym
from conftest import SERVERS, STEP_LIMIT, read_or_empty, wait_until

WAITING_CLIENT = SERVERS / "waiting_client.py"
WORKERS_SERVER = SERVERS / "workers_server.py"
# A signal ends a wait within 100 ms; the bound only keeps a busy machine
# from failing the test.
PROMPTLY = 2.0


def start_waiting_client(network, *args):
    process = network.start_process([sys.executable, str(WAITING_CLIENT)] + list(args), "waiting_client")
    assert wait_until(lambda: b"waiting" in read_or_empty(process.log_path))
    return process


def ended_after_signal(process, number):
    """Sends the signal; gives the seconds until the process ended."""
    sent = time.monotonic()
    process.send_signal(number)
    process.wait(timeout=STEP_LIMIT)
    return time.monotonic() - sent


def output(process):
    return read_or_empty(process.log_path).decode(errors="replace")


def test_ctrl_c_ends_a_call_at_once_and_the_gateway_sees_the_caller_go(network, functions_server):
    client = start_waiting_client(network, "call", network.FILER)
    assert wait_until(lambda: (functions_server.marks / "Z_WAIT").exists())
    assert ended_after_signal(client, signal.SIGINT) < PROMPTLY
    assert client.returncode == 5, output(client)
    assert "interrupted closed True" in output(client)
    assert wait_until(lambda: "the caller closed" in network.gateway_log()), network.gateway_log()


def test_ctrl_c_ends_an_open_waiting_for_a_busy_server(network, functions_server):
    # The one server is busy with this process's call: the gateway holds
    # the client's open for its busy wait (5 s).
    holding = threading.Thread(target=lambda: nym.connect(network.FILER).call("Z_WAIT"))
    holding.start()
    try:
        assert wait_until(lambda: (functions_server.marks / "Z_WAIT").exists())
        client = start_waiting_client(network, "connect", network.FILER)
        assert wait_until(lambda: "waits for a server of program" in network.gateway_log())
        assert ended_after_signal(client, signal.SIGINT) < PROMPTLY
        assert client.returncode == 5, output(client)
        assert wait_until(lambda: "stopped waiting for program" in network.gateway_log()), network.gateway_log()
    finally:
        (functions_server.marks / "go").write_text("")
        holding.join(timeout=STEP_LIMIT)


def test_ctrl_c_ends_a_registration_trying_again(network, monkeypatch):
    # Nothing listens on the port: the registration tries again for a minute.
    port = network.port
    network.gateway.kill()
    network.gateway.wait()
    monkeypatch.setenv("NYM_REGISTER_RETRY_MS", "60000")
    client = start_waiting_client(network, "register", "-a", "py.nobody", "-g", "127.0.0.1", "-x", str(port),
                                  "-t")
    assert wait_until(lambda: b"trying again" in read_or_empty(network.dir / "dev_nym"))
    assert ended_after_signal(client, signal.SIGINT) < PROMPTLY
    assert client.returncode == 5, output(client)


def test_ctrl_c_stops_an_idle_server_at_once_without_touching_a_caller(network, functions_server):
    assert ended_after_signal(functions_server, signal.SIGINT) < PROMPTLY
    assert functions_server.returncode in (-signal.SIGINT, 128 + signal.SIGINT)
    assert wait_until(lambda: f"dropped registration of program {network.program_id}" in network.gateway_log())
    # A caller that comes now finds no server; no call was aborted.
    with pytest.raises(nym.Error) as refused:
        nym.connect(network.FILER)
    assert refused.value.key == "NYM_ERROR_NOT_REGISTERED"
    assert "the server is stopping" not in network.gateway_log()


def test_a_signal_handler_that_does_not_raise_leaves_the_call_waiting(network, functions_server):
    client = start_waiting_client(network, "quiet", network.FILER)
    assert wait_until(lambda: (functions_server.marks / "Z_WAIT").exists())
    client.send_signal(signal.SIGUSR1)
    # The handler runs inside the wait, and the wait goes on.
    assert wait_until(lambda: "got signal" in output(client))
    assert client.poll() is None
    (functions_server.marks / "go").write_text("")
    client.wait(timeout=STEP_LIMIT)
    assert client.returncode == 0, output(client)
    assert f"answered b'X' signals [{int(signal.SIGUSR1)}]" in output(client)


def test_a_signal_handler_may_close_the_connection_that_waits(network, functions_server):
    client = start_waiting_client(network, "close", network.FILER)
    assert wait_until(lambda: (functions_server.marks / "Z_WAIT").exists())
    assert ended_after_signal(client, signal.SIGTERM) < PROMPTLY
    assert client.returncode == 0, output(client)
    assert "failed CallError NYM_ERROR_CANCELLED closed True" in output(client)


def test_a_call_timeout_ends_the_call_and_closes_the_connection(network, functions_server):
    with nym.connect(network.FILER) as connection:
        connection.call("Z_ECHO", exports={"IN": "x"}, timeout=5)
        start = time.monotonic()
        with pytest.raises(nym.Timeout) as timed_out:
            connection.call("Z_WAIT", timeout=0.3)
        took = time.monotonic() - start
        assert isinstance(timed_out.value, TimeoutError)
        assert isinstance(timed_out.value, nym.Error)
        assert timed_out.value.key == "NYM_ERROR_TIMEOUT"
        assert "did not end within 300 ms" in timed_out.value.message
        assert 0.3 <= took < 0.3 + PROMPTLY
        assert connection.closed
        with pytest.raises(ValueError):
            connection.call("Z_ECHO")


def test_an_open_timeout_ends_the_wait_for_a_busy_server(network, functions_server):
    with nym.connect(network.FILER) as busy:
        holding = threading.Thread(target=lambda: busy.call("Z_WAIT"))
        holding.start()
        try:
            assert wait_until(lambda: (functions_server.marks / "Z_WAIT").exists())
            start = time.monotonic()
            with pytest.raises(nym.Timeout) as timed_out:
                nym.connect(network.FILER, timeout=0.5)
            took = time.monotonic() - start
            assert timed_out.value.key == "NYM_ERROR_TIMEOUT"
            assert isinstance(timed_out.value, TimeoutError)
            assert 0.5 <= took < 0.5 + PROMPTLY
            # The same through the options.
            with pytest.raises(nym.Timeout):
                nym.connect(program_id=network.program_id, gateway=("127.0.0.1", network.port), timeout=0.2)
        finally:
            (functions_server.marks / "go").write_text("")
            holding.join(timeout=STEP_LIMIT)


@pytest.mark.parametrize("timeout, error", [
    (0, ValueError), (-1, ValueError), (3601, ValueError), (float("nan"), ValueError),
    ("1", TypeError), (True, TypeError),
])
def test_timeouts_that_are_no_time_are_refused(network, functions_server, timeout, error):
    with pytest.raises(error):
        nym.connect(network.FILER, timeout=timeout)
    with nym.connect(network.FILER) as connection:
        with pytest.raises(error):
            connection.call("Z_ECHO", timeout=timeout)
        assert not connection.closed


def test_workers_serve_callers_at_once_and_stop_ends_them_all(network):
    workers = 4
    server = network.start_python_server(WORKERS_SERVER, [str(workers)] + network.register_args())
    assert network.wait_for_registrations(workers)
    # Each Z_MEET answers only once all four are inside at once.
    answers, failures = [], []

    def meet():
        try:
            with nym.connect(network.FILER, timeout=STEP_LIMIT) as connection:
                answers.append(connection.call("Z_MEET", imports={"THREAD": 20}, timeout=STEP_LIMIT)["THREAD"])
        except Exception as error:  # reported below, in the test's thread
            failures.append(repr(error))

    callers = [threading.Thread(target=meet) for _ in range(workers)]
    for thread in callers:
        thread.start()
    for thread in callers:
        thread.join(timeout=STEP_LIMIT)
    assert failures == []
    assert len(set(answers)) == workers  # four handlers on four threads
    # One handler stops the server: the other workers, waiting for calls,
    # end at once, and serve_forever returns.
    assert network.wait_for_registrations(2 * workers)
    with nym.connect(network.FILER) as connection:
        connection.call("Z_STOP")
    server.wait(timeout=PROMPTLY + 5)
    assert server.returncode == 0, output(server)
    assert "stopped" in output(server)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_stops_a_server_of_several_workers(network, number):
    server = network.start_python_server(WORKERS_SERVER, ["3"] + network.register_args())
    assert network.wait_for_registrations(3)
    assert ended_after_signal(server, number) < PROMPTLY
    if number == signal.SIGTERM:  # its handler calls stop()
        assert server.returncode == 0, output(server)
        assert "stopped" in output(server)
    else:
        assert server.returncode in (-signal.SIGINT, 128 + signal.SIGINT), output(server)
    assert wait_until(lambda: network.gateway_log().count(f"dropped registration of program {network.program_id}")
                      == 3), network.gateway_log()


def test_serve_forever_refuses_workers_that_are_no_number():
    server = nym.Server(program_id="py.none", gateway=("127.0.0.1", 1))
    for workers, error in ((0, ValueError), (-2, ValueError), ("4", TypeError), (2.0, TypeError)):
        with pytest.raises(error):
            server.serve_forever(workers=workers)
