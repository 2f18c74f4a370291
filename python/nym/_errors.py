"""Exceptions of the module nym; the compiled part raises them."""

from __future__ import annotations

import logging
import traceback
from types import TracebackType
from typing import Optional, Type

log = logging.getLogger("nym")


class Error(Exception):
    """A library operation failed. The attributes hold the library's last
    error record: key, status, message and internal status (message and
    internal whole, not cut to the record's fields), and the operation that
    failed."""

    def __init__(self, operation: str, key: str = "", status: str = "", message: str = "",
                 internal: str = "") -> None:
        super().__init__(operation, key, status, message, internal)
        self.operation = operation
        self.key = key
        self.status = status
        self.message = message
        self.internal = internal

    def __str__(self) -> str:
        text = f"{self.operation} failed: {self.key}"
        if self.message:
            text += f": {self.message}"
        if self.status:
            text += f" ({self.status})"
        return text


class CallError(Error):
    """A call failed: refused, aborted by the server, its handler failed
    (message: "function NAME failed: Type: text" from a Python server), or
    the connection broke."""


class Timeout(Error, TimeoutError):
    """An open or a call did not end within its timeout (connect(...,
    timeout=), call(..., timeout=), or the destination's CALL_TIMEOUT_MS);
    key is NYM_ERROR_TIMEOUT. A call's connection is closed."""


class RemoteError(Error):
    """The called function raised an exception; name is its name, message
    the server's message whole (internal holds it too, as the C record
    does; the record's message field says "exception NAME in FUNCTION")."""

    def __init__(self, name: str, operation: str, key: str = "", status: str = "", message: str = "",
                 internal: str = "") -> None:
        super().__init__(operation, key, status, internal, internal)
        self.args = (name, operation, key, status, message, internal)
        self.name = name

    def __str__(self) -> str:
        return f"{self.name}: {self.message}"


class RemoteSystemError(RemoteError):
    """The system raised an exception for the call, e.g. FUNCTION_NOT_FOUND."""


class Raise(Exception):
    """Raised by a handler: the caller gets the named exception with the
    message (up to 4096 bytes of UTF-8 travel; a longer message is cut at a
    character boundary)."""

    def __init__(self, name: str, message: str = "") -> None:
        super().__init__(name, message)
        self.name = name
        self.message = message


def report_handler_failure(function: str, kind: Type[BaseException], error: BaseException,
                           trace: Optional[TracebackType]) -> str:
    """A handler raised anything but Raise: its traceback goes to the log
    (logger nym, which without a handler of the program's prints to
    standard error); gives the message the caller gets."""
    log.error("handler of %s failed", function, exc_info=(kind, error, trace))
    reason = "".join(traceback.format_exception_only(kind, error)).strip()
    return f"function {function} failed: {reason}"
