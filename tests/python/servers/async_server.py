"""An asyncio server (nym.aio.Server) for the tests; registration options
are its arguments. Coroutine handlers run on the loop, plain ones on the
dispatching thread."""

import asyncio
import sys
import threading

import nym
import nym.aio

server = nym.aio.Server(options=sys.argv[1:])


@server.function("Z_ASYNC", doc="IN back as OUT, LINES back in upper case, from a coroutine on the loop.")
async def echo(call):
    data = await call.receive(parameters={"IN": 16}, tables=["LINES"])
    await asyncio.sleep(0.01)
    lines = data.tables["LINES"]
    answer = nym.Table(lines.width, (line.upper() for line in lines)) if lines is not None else nym.Table(1)
    on_loop = threading.current_thread() is threading.main_thread()
    await call.reply(parameters={"OUT": data["IN"].rstrip(), "LOOP": "Y" if on_loop else "N"},
                     tables={"LINES": answer})


@server.function("Z_ARETURN", doc="Returns its parameters from a coroutine.")
async def returned(call):
    await asyncio.sleep(0)
    return {"OUT": "returned"}


@server.function("Z_PLAIN", doc="A plain handler on the dispatching thread.")
def plain(call):
    return {"OUT": "plain", "LOOP": "Y" if threading.current_thread() is threading.main_thread() else "N"}


@server.function("Z_ARAISE", doc="Raises NO_LUCK from a coroutine.")
async def raised(call):
    await asyncio.sleep(0)
    raise nym.Raise("NO_LUCK", "raised on the loop")


@server.function("Z_AFAIL", doc="Fails from a coroutine.")
async def failed(call):
    await asyncio.sleep(0)
    raise ZeroDivisionError("division by zero")


if __name__ == "__main__":
    asyncio.run(server.serve_forever(retry_delay=1.0))
