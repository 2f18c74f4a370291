"""A program of the module's every public part, written with types: the
typing test checks it (and the examples) with mypy --strict against the
package's stubs, and runs table_work()."""

from __future__ import annotations

import asyncio
from typing import Optional

import nym
import nym.aio


def table_work() -> bytes:
    table = nym.Table(4, ["ab", b"cd", bytearray(b"ef")], name="T")
    table.append(memoryview(b"gh"))
    table.extend(line for line in ["ij"])
    table.append_bytes(b"klmnop")
    table[0] = "AB"
    table[1:3] = [b"CD", "EF"]
    first: memoryview = table[0]
    some: list[memoryview] = table[0:2]
    width: int = table.width + len(table) + len(some) + len(first)
    copy = nym.Table.from_bytes(width, table.tobytes())
    return b"".join(bytes(line) for line in table) + copy.tobytes()[:0]


def call_echo(destination: str) -> tuple[bytes, Optional[bytes]]:
    lines = nym.Table(10, ["one"])
    with nym.connect(destination, timeout=5.0) as connection:
        reply: nym.Reply = connection.call("Z_ECHO", exports={"IN": "hello"}, imports={"OUT": 16},
                                           tables={"LINES": lines, "BACK": 10}, timeout=2.5)
    back = reply.tables["BACK"]
    assert isinstance(back, nym.Table)
    out: bytes = reply["OUT"]
    return out + bytes(back[0]), reply.get("MISSING")


def server(options: list[str]) -> nym.Server:
    served = nym.Server(options=options, lenient=True)

    @served.function("Z_ECHO", doc="IN back as OUT.")
    def echo(call: nym.Call) -> dict[str, bytes]:
        data = call.receive(parameters={"IN": 16}, tables=["LINES"])
        table = data.tables["LINES"]
        if isinstance(table, nym.CallTable):
            call.reply(parameters={"OUT": data["IN"]}, tables={"BACK": table})
            return {}
        if "IN" not in data:
            raise nym.Raise("NO_IN", "IN is missing")
        return {"OUT": data["IN"]}

    return served


def serve_workers(served: nym.Server, workers: int) -> None:
    # stop() from any thread ends serve_forever(workers=N).
    served.serve_forever(retry_delay=1.0, workers=workers)
    served.stop()


async def async_calls(destination: str, count: int) -> list[bytes]:
    async with nym.aio.connect(destination) as connection:
        replies = [await connection.call("Z_ECHO", exports={"IN": str(i)}, imports={"OUT": 4}, timeout=1)
                   for i in range(count)]
    return [reply["OUT"] for reply in replies]


def async_server(options: list[str]) -> nym.aio.Server:
    served = nym.aio.Server(options=options)

    @served.function("Z_ASYNC")
    async def handler(call: nym.aio.AsyncCall) -> None:
        data = await call.receive(parameters={"IN": 8})
        await asyncio.sleep(0)
        await call.reply(parameters={"OUT": data["IN"]})

    return served


def errors(error: nym.Error) -> str:
    if isinstance(error, nym.Timeout):
        timed_out: TimeoutError = error
        return str(timed_out)
    if isinstance(error, nym.RemoteError):
        return error.name + error.message
    return error.key + error.status + error.message + error.internal + error.operation
