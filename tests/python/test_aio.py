"""nym.aio against a real nymgw: awaited calls that leave the loop free
and do not poll, several connections at once, and an asyncio server whose
handlers are coroutines."""

import asyncio
import time

import pytest

import nym
import nym.aio
from conftest import SERVERS, STEP_LIMIT


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, STEP_LIMIT))


def test_the_loop_runs_and_nothing_polls_while_a_call_waits(network, functions_server):
    marks = functions_server.marks

    async def main():
        ticks = 0
        async with nym.aio.connect(network.FILER) as connection:
            call = asyncio.create_task(connection.call("Z_WAIT", imports={"DONE": 1}))
            # The handler waits for the file go, which only this loop writes,
            # once it has seen the handler start: the call can only end if
            # the loop runs while it waits.
            while not (marks / "Z_WAIT").exists():
                await asyncio.sleep(0.01)
                ticks += 1
            cpu, wall = time.process_time(), time.monotonic()
            await asyncio.sleep(0.3)
            idle_cpu = time.process_time() - cpu
            idle_wall = time.monotonic() - wall
            (marks / "go").write_text("")
            reply = await call
        return reply, ticks, idle_cpu, idle_wall, connection.closed

    reply, ticks, idle_cpu, idle_wall, closed = run(main())
    assert reply["DONE"] == b"X"
    assert closed
    # While the call waited, this process used next to no CPU.
    assert idle_cpu < idle_wall / 3, (idle_cpu, idle_wall)


def test_calls_on_several_connections_run_at_once(network, tmp_path, monkeypatch):
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("NYM_TEST_MARKS", str(marks))
    for i in range(3):
        network.start_python_server(SERVERS / "functions_server.py", network.register_args(), name=f"functions{i}")

    async def main():
        connections = [await nym.aio.connect(network.FILER) for _ in range(3)]
        # Three calls that wait for one go: they can end only together.
        waits = [asyncio.create_task(c.call("Z_WAIT", imports={"DONE": 1})) for c in connections]
        while not (marks / "Z_WAIT").exists():
            await asyncio.sleep(0.01)
        (marks / "go").write_text("")
        replies = await asyncio.gather(*waits)
        echoed = await asyncio.gather(*(c.call("Z_ECHO", exports={"IN": str(i)}, imports={"OUT": 1})
                                        for i, c in enumerate(connections)))
        for c in connections:
            await c.close()
        return replies, echoed

    replies, echoed = run(main())
    assert [r["DONE"] for r in replies] == [b"X"] * 3
    assert [r["OUT"] for r in echoed] == [b"0", b"1", b"2"]


def test_opening_a_connection_that_fails_raises_the_error(network):
    async def main():
        with pytest.raises(nym.Error) as refused:
            await nym.aio.connect(network.NOBODY)
        return refused.value.key

    assert run(main()) == "NYM_ERROR_NOT_REGISTERED"


def test_an_asyncio_server_runs_coroutine_handlers_on_its_loop(network):
    server = network.start_python_server(SERVERS / "async_server.py", network.register_args())
    with nym.connect(network.FILER) as connection:
        lines = nym.Table(5, ["abc", "déf"])
        reply = connection.call("Z_ASYNC", exports={"IN": "hello"}, imports={"OUT": 5, "LOOP": 1},
                                tables={"LINES": lines})
        assert dict(reply) == {"OUT": b"hello", "LOOP": b"Y"}
        assert [bytes(line) for line in lines] == [b"ABC  ", "DéF ".encode()]
        assert connection.call("Z_ARETURN", imports={"OUT": 8})["OUT"] == b"returned"
        assert dict(connection.call("Z_PLAIN", imports={"OUT": 5, "LOOP": 1})) == {"OUT": b"plain", "LOOP": b"N"}
        with pytest.raises(nym.RemoteError) as raised:
            connection.call("Z_ARAISE")
        assert (raised.value.name, raised.value.message) == ("NO_LUCK", "raised on the loop")
        with pytest.raises(nym.CallError) as failed:
            connection.call("Z_AFAIL")
        assert failed.value.message == "function Z_AFAIL failed: ZeroDivisionError: division by zero"
        # Still serving after both.
        assert connection.call("Z_ARETURN", imports={"OUT": 8})["OUT"] == b"returned"
    assert server.poll() is None
