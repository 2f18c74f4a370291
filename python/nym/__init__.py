"""Remote function calls through libnym32: callers and servers in Python.

Callers::

    with nym.connect("DEST") as connection:
        reply = connection.call("Z_ECHO", exports={"IN": "hello"},
                                imports={"OUT": 16}, tables={"LINES": table})

Servers::

    server = nym.Server(program_id="host.echo", gateway=("gwhost", "zolgw00"))

    @server.function("Z_ECHO", doc="Echoes IN as OUT.")
    def echo(call):
        data = call.receive(parameters={"IN": 16})
        return {"OUT": data.parameters["IN"]}

    server.serve_forever(workers=4)     # four callers at a time

Async callers and servers: nym.aio. See docs/python.md.
"""

from __future__ import annotations

import collections.abc
import importlib
import logging
import threading
from typing import Any, Callable, Iterable, Mapping, Optional, Tuple, TypeVar, Union

from ._errors import CallError, Error, Raise, RemoteError, RemoteSystemError, Timeout
from ._nym import Call, CallTable, Connection, Reply, ServerConnection, Table
from ._nym import _ConnectionDefaults, _install, _StopFlag, library_version
from ._version import __version__

# A Reply is a mapping of its parameters: isinstance(reply, Mapping) holds.
collections.abc.Mapping.register(Reply)


def _made_elsewhere(kind: str, how: str) -> Callable[..., None]:
    def __init__(self: object, *args: object, **kwargs: object) -> None:
        raise TypeError(f"nym.{kind} objects are made by {how}, not by calling nym.{kind}")

    __init__.__doc__ = f"nym.{kind} objects are made by {how}."
    return __init__


# The compiled classes that programs get but do not make: their help and
# the error say where they come from.
for _cls, _how in ((Connection, "nym.connect()"), (ServerConnection, "nym.Server.register()"),
                   (Call, "the library, for a handler"), (CallTable, "Call.receive()"),
                   (Reply, "Connection.call() and Call.receive()")):
    setattr(_cls, "__init__", _made_elsewhere(_cls.__name__, _how))
del _cls, _how

__all__ = [
    "Call",
    "CallError",
    "CallTable",
    "Connection",
    "Error",
    "Raise",
    "RemoteError",
    "RemoteSystemError",
    "Reply",
    "Server",
    "ServerConnection",
    "Table",
    "Timeout",
    "__version__",
    "connect",
    "library_version",
]

Handler = Callable[[Call], Any]
_H = TypeVar("_H", bound=Handler)


def __getattr__(name: str) -> Any:
    # nym.aio without importing it first.
    if name == "aio":
        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

log = logging.getLogger("nym")

# nymfiler's pause between registration attempts while they are refused.
DEFAULT_RETRY_DELAY = 60.0


def _gateway_options(gateway: Tuple[str, Union[str, int]]) -> list[str]:
    host, service = gateway
    return ["-g", str(host), "-x", str(service)]


def connect(destination: Optional[str] = None, *, program_id: Optional[str] = None,
            gateway: Optional[Tuple[str, Union[str, int]]] = None, client: Optional[str] = None,
            user: Optional[str] = None, password: Optional[str] = None, language: Optional[str] = None,
            trace: bool = False, options: Iterable[str] = (),
            timeout: Optional[float] = None) -> Connection:
    """Opens a connection.

    destination: a destination of zolnym.ini (the file NYM_INI names).
    program_id and gateway=(host, service): a registered program at a
    gateway, without a destination. options: more of the library's
    connection options, as nymcall takes them ("-3", "-h", host, ...).
    client, user, password, language: the logon values (none passed unless
    given, as with a destination alone). timeout: seconds the open may take
    at most (waiting for a busy server included), else nym.Timeout.
    """
    if destination is not None and program_id is not None:
        raise ValueError("give a destination or a program_id, not both")
    plain = (program_id is None and gateway is None and client is None and user is None and password is None
             and language is None and not trace and not options)
    if destination is not None and plain:
        return Connection._open_destination(destination, timeout)
    args: list[str] = []
    if destination is not None:
        args += ["-d", destination]
    if program_id is not None:
        if gateway is None:
            raise ValueError("a program_id needs gateway=(host, service)")
        args += ["-d", program_id]
    if gateway is not None:
        args += _gateway_options(gateway)
    if trace:
        args.append("-t")
    args += list(options)
    defaults = _ConnectionDefaults()
    for name, value in (("client", client), ("user", user), ("password", password), ("language", language)):
        if value is not None:
            setattr(defaults, name, value)
    return Connection._open_with_options(args, defaults, timeout)


class Server:
    """A server program: registers, runs its installed functions' handlers
    for the calls that come, and registers again when a connection ends.

    Where it registers: destination (a destination of TYPE=R in zolnym.ini),
    or program_id and gateway=(host, service); options are more of the
    library's registration options ("-t", ...). With lenient=True the
    options may hold the program's own arguments too (e.g. sys.argv[1:]):
    the library takes its own and leaves the rest alone.
    """

    def __init__(self, destination: Optional[str] = None, *, program_id: Optional[str] = None,
                 gateway: Optional[Tuple[str, Union[str, int]]] = None, trace: bool = False,
                 options: Iterable[str] = (), lenient: bool = False) -> None:
        args: list[str] = []
        if destination is not None:
            args += ["-D", destination]
        if program_id is not None:
            args += ["-a", program_id]
        if gateway is not None:
            args += _gateway_options(gateway)
        if trace:
            args.append("-t")
        args += list(options)
        self._args = args
        self._lenient = lenient
        self._functions: dict[str, Tuple[Handler, str]] = {}
        self._stopping = False
        # stop() may come from any thread and from a signal handler, which
        # runs between any two steps of the thread it interrupts: hence a
        # lock that thread may take again.
        self._lock = threading.RLock()
        self._serving: set[ServerConnection] = set()
        self._stop_flag = _StopFlag()
        self._stop_event = threading.Event()

    def function(self, name: str, doc: str = "") -> Callable[[_H], _H]:
        """Decorator: installs the decorated handler as function name, with
        its documentation text. The handler is called with a nym.Call; it
        may return a mapping of parameters to send back, reply itself with
        call.reply(), or raise nym.Raise(name, message)."""

        def install(handler: _H) -> _H:
            self.install(name, handler, doc)
            return handler

        return install

    def install(self, name: str, handler: Handler, doc: str = "") -> None:
        """Installs handler as function name with its documentation text, as
        function() does without a decorator."""
        self._functions[name] = (handler, doc)

    def register(self) -> ServerConnection:
        """One registration, with every function installed. Raises nym.Error
        when the registration is refused, or when stop() ends one that is
        trying again."""
        connection = ServerConnection._accept(self._args, self._lenient, self._stop_flag)
        try:
            for name, (handler, doc) in self._functions.items():
                _install(name, handler, doc)
        except Error:
            connection.abort("Initialization error")
            connection.close()
            raise
        return connection

    def serve(self, connection: Optional[ServerConnection] = None) -> Error:
        """Serves calls until the connection ends (registering first when no
        connection is given), closes it and gives the nym.Error that says
        why it ended. One connection serves one caller at a time."""
        if connection is None:
            connection = self.register()
        with connection:
            with self._lock:
                self._serving.add(connection)
                stopping = self._stopping
            try:
                while not stopping:
                    ended = connection.dispatch()
                    if ended is not None:
                        return ended
                    stopping = self._stopping
            finally:
                with self._lock:
                    self._serving.discard(connection)
            return Error("Server.stop")

    def serve_forever(self, retry_delay: float = DEFAULT_RETRY_DELAY, workers: int = 1) -> None:
        """Registers, serves until the connection ends, and registers again,
        until stop() is called. A refused registration is logged and tried
        again after retry_delay seconds.

        workers: how many callers are served at once. Each worker is a
        registration of its own, served on a thread of its own, so up to
        that many handlers run at the same time (each waits without the
        GIL). With workers=1 the calling thread serves; with more, it waits
        for the workers, and stop() (or an exception such as
        KeyboardInterrupt on it) ends them all."""
        if isinstance(workers, bool) or not isinstance(workers, int):
            raise TypeError("workers must be an int")
        if workers < 1:
            raise ValueError("workers must be at least 1")
        with self._lock:
            self._stopping = False
            self._stop_flag.clear()
            self._stop_event.clear()
        if workers == 1:
            self._serve_registrations(retry_delay)
            return
        failures: list[BaseException] = []

        def work() -> None:
            try:
                self._serve_registrations(retry_delay)
            except BaseException as failure:  # raised again by serve_forever
                failures.append(failure)
                self.stop()

        threads = [threading.Thread(target=work, name=f"nym-worker-{n + 1}", daemon=True) for n in range(workers)]
        for thread in threads:
            thread.start()
        try:
            for thread in threads:
                thread.join()
        except BaseException:
            self.stop()
            for thread in threads:
                thread.join()
            raise
        if failures:
            raise failures[0]

    def _serve_registrations(self, retry_delay: float) -> None:
        while not self._stopping:
            try:
                connection = self.register()
            except Error as refused:
                if self._stopping:
                    break
                log.warning("registration refused: %s; trying again in %g s", refused, retry_delay)
                self._stop_event.wait(retry_delay)
                continue
            ended = self.serve(connection)
            if not self._stopping:
                log.info("connection ended: %s; registering again", ended)

    def stop(self) -> None:
        """Ends serve() and serve_forever(), from any thread, a handler or a
        signal handler: a connection waiting for a call ends at once, one
        whose handler runs once that call is answered, and a registration
        that is trying again gives up."""
        with self._lock:
            self._stopping = True
            self._stop_flag.set()
            self._stop_event.set()
            serving = list(self._serving)
        for connection in serving:
            connection._stop()
