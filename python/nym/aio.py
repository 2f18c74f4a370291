"""nym for asyncio: callers and servers whose waits do not block the loop.

Callers::

    async with nym.aio.connect("DEST") as connection:
        reply = await connection.call("Z_ECHO", exports={"IN": "hello"}, imports={"OUT": 16})

Servers (handlers may be coroutines or plain functions)::

    server = nym.aio.Server(options=sys.argv[1:])

    @server.function("Z_ECHO")
    async def echo(call):
        data = await call.receive(parameters={"IN": 16})
        return {"OUT": data["IN"]}

    await server.serve_forever()

The library is thread-safe and gives up the GIL while it waits, so every
wait (opening, a call, registering, waiting for callers) runs on a thread of
its own while the loop goes on; the loop is woken when the wait ends,
never polled. See docs/python.md.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import inspect
import threading
from types import TracebackType
from typing import Any, Awaitable, Callable, Generator, Iterable, Mapping, Optional, Type, TypeVar, Union, cast

from . import Call, CallTable, Connection, Reply, Table
from . import Server as _Server
from . import connect as _connect

__all__ = ["AsyncCall", "AsyncConnection", "Server", "connect"]

_T = TypeVar("_T")
AsyncHandler = Union[Callable[["AsyncCall"], Awaitable[Any]], Callable[[Call], Any]]
_H = TypeVar("_H", bound=AsyncHandler)


def _in_thread(function: Callable[..., _T], *args: Any, **kwargs: Any) -> "asyncio.Future[_T]":
    """Runs function on a thread of its own and gives a future of the loop
    that completes when it returns. A new daemon thread each time: a wait in
    the library may last as long as a caller or a server keeps it, and must
    not hold up the loop's executor or the process's exit."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[_T] = loop.create_future()

    def settle(outcome: "concurrent.futures.Future[_T]") -> None:
        if future.cancelled():
            return
        error = outcome.exception()
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(outcome.result())

    def run() -> None:
        outcome: concurrent.futures.Future[_T] = concurrent.futures.Future()
        try:
            outcome.set_result(function(*args, **kwargs))
        except BaseException as error:  # handed to the awaiting task as it is
            outcome.set_exception(error)
        try:
            loop.call_soon_threadsafe(settle, outcome)
        except RuntimeError:
            pass  # the loop has closed: nobody waits for the outcome

    threading.Thread(target=run, name=f"nym.aio {getattr(function, '__name__', 'wait')}", daemon=True).start()
    return future


class AsyncConnection:
    """A caller's connection for asyncio (nym.aio.connect()). Calls on one
    connection go one after the other; calls on different connections run
    at once. Cancelling an awaiting task ends its wait at once; the call
    itself goes on in its thread until it ends, and the connection takes its
    next call after that."""

    def __init__(self, connection: Connection) -> None:
        self._connection = connection
        self._lock = asyncio.Lock()

    @property
    def connection(self) -> Connection:
        """The nym.Connection underneath."""
        return self._connection

    @property
    def closed(self) -> bool:
        """Whether the connection is closed."""
        return self._connection.closed

    async def call(self, function: str, exports: Optional[Mapping[str, Union[str, bytes]]] = None,
                   imports: Optional[Mapping[str, int]] = None,
                   tables: Optional[Mapping[str, Union[Table, CallTable, int]]] = None, *,
                   timeout: Optional[float] = None) -> Reply:
        """As nym.Connection.call(), awaited (timeout as there)."""
        async with self._lock:
            return await _in_thread(self._connection.call, function, exports, imports, tables, timeout=timeout)

    async def close(self) -> None:
        """Closes the connection once the call in progress, if any, has ended."""
        async with self._lock:
            await _in_thread(self._connection.close)

    async def __aenter__(self) -> "AsyncConnection":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        await self.close()


class _Opening:
    """What nym.aio.connect() gives: awaitable (the AsyncConnection) and an
    async context manager (the connection, closed at the end of the block)."""

    def __init__(self, opener: Callable[[], Connection]) -> None:
        self._opener = opener
        self._connection: Optional[AsyncConnection] = None

    async def _open(self) -> AsyncConnection:
        return AsyncConnection(await _in_thread(self._opener))

    def __await__(self) -> Generator[Any, None, AsyncConnection]:
        return self._open().__await__()

    async def __aenter__(self) -> AsyncConnection:
        self._connection = await self._open()
        return self._connection

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        if self._connection is not None:
            await self._connection.close()


def connect(destination: Optional[str] = None, **options: Any) -> _Opening:
    """Opens a connection as nym.connect() does, with the same arguments:
    ``connection = await nym.aio.connect(...)`` or
    ``async with nym.aio.connect(...) as connection``."""
    return _Opening(functools.partial(_connect, destination, **options))


class AsyncCall:
    """The call a coroutine handler gets: as nym.Call, with receive() and
    reply() awaited. Usable only while the handler runs."""

    def __init__(self, call: Call) -> None:
        self._call = call

    @property
    def call(self) -> Call:
        """The nym.Call underneath."""
        return self._call

    @property
    def function(self) -> str:
        """The name of the function called."""
        return self._call.function

    @property
    def replied(self) -> bool:
        """Whether the call has been answered."""
        return self._call.replied

    async def receive(self, parameters: Optional[Mapping[str, int]] = None,
                      tables: Optional[Iterable[str]] = None) -> Reply:
        """As nym.Call.receive(): the call's data is here already, so this
        does not wait."""
        return self._call.receive(parameters, tables)

    async def reply(self, parameters: Optional[Mapping[str, Union[str, bytes]]] = None,
                    tables: Optional[Mapping[str, Union[Table, CallTable]]] = None) -> None:
        """As nym.Call.reply(); the answer is sent on a thread of its own, so
        a large table does not hold up the loop."""
        await _in_thread(self._call.reply, parameters, tables)


class Server:
    """A server for asyncio: nym.Server's registrations and dispatching on
    threads of their own, with handlers that may be coroutines. A coroutine
    handler runs on the loop of serve_forever() and is called with an
    AsyncCall; a plain function runs on the dispatching thread with a
    nym.Call, as in nym.Server. Arguments as nym.Server."""

    def __init__(self, destination: Optional[str] = None, **options: Any) -> None:
        self._server = _Server(destination, **options)
        self._loop: Optional[asyncio.AbstractEventLoop] = None

    @property
    def server(self) -> _Server:
        """The nym.Server underneath."""
        return self._server

    def function(self, name: str, doc: str = "") -> Callable[[_H], _H]:
        """Decorator: installs the decorated handler (coroutine or plain
        function) as function name, with its documentation text."""

        def install(handler: _H) -> _H:
            self.install(name, handler, doc)
            return handler

        return install

    def install(self, name: str, handler: AsyncHandler, doc: str = "") -> None:
        """Installs handler as function name, as function() does."""
        if inspect.iscoroutinefunction(handler):
            self._server.install(name, functools.partial(self._run_coroutine, handler), doc)
        else:
            # A plain function runs as nym.Server runs it, with a nym.Call.
            self._server.install(name, cast(Callable[[Call], Any], handler), doc)

    def _run_coroutine(self, handler: Callable[[AsyncCall], Awaitable[Any]], call: Call) -> Any:
        # On the dispatching thread: the coroutine runs on the loop, and this
        # thread waits for it without the GIL. Its exceptions (nym.Raise or
        # any other) come out here, where nym.Server answers the call.
        if self._loop is None:
            raise RuntimeError("a coroutine handler needs serve_forever() running on a loop")
        return asyncio.run_coroutine_threadsafe(handler(AsyncCall(call)), self._loop).result()

    async def serve_forever(self, **options: Any) -> None:
        """Serves as nym.Server.serve_forever(**options), on a thread of its
        own, until stop() is called; coroutine handlers run on this loop."""
        self._loop = asyncio.get_running_loop()
        await _in_thread(self._server.serve_forever, **options)

    def stop(self) -> None:
        """Ends serve_forever() as nym.Server.stop() does."""
        self._server.stop()
