"""Exceptions of the module nym; the compiled part raises them."""

import sys
import traceback


class Error(Exception):
    """A library operation failed. The attributes hold the library's last
    error record: key, status, message and internal status, and the
    operation that failed."""

    def __init__(self, operation, key="", status="", message="", internal=""):
        super().__init__(operation, key, status, message, internal)
        self.operation = operation
        self.key = key
        self.status = status
        self.message = message
        self.internal = internal

    def __str__(self):
        text = f"{self.operation} failed: {self.key}"
        if self.message:
            text += f": {self.message}"
        if self.status:
            text += f" ({self.status})"
        return text


class CallError(Error):
    """A call failed: refused, aborted by the server, or the connection
    broke. The connection cannot be used for more calls."""


class Timeout(Error, TimeoutError):
    """An open or a call did not end within its timeout (connect(...,
    timeout=), call(..., timeout=), or the destination's CALL_TIMEOUT_MS);
    key is NYM_ERROR_TIMEOUT. A call's connection is closed."""


class RemoteError(Error):
    """The called function raised an exception; name is its name. The
    server's message is in internal; message says which exception of which
    function it was."""

    def __init__(self, name, operation, key="", status="", message="", internal=""):
        super().__init__(operation, key, status, message, internal)
        self.args = (name, operation, key, status, message, internal)
        self.name = name

    def __str__(self):
        return f"{self.name}: {self.internal or self.message}"


class RemoteSystemError(RemoteError):
    """The system raised an exception for the call, e.g. FUNCTION_NOT_FOUND."""


class Raise(Exception):
    """Raised by a handler: the caller gets the named exception with the
    message."""

    def __init__(self, name, message=""):
        super().__init__(name, message)
        self.name = name
        self.message = message


def report_handler_failure(function, error):
    """A handler raised anything but Raise: the call fails; the traceback
    goes to standard error."""
    print(f"nym: handler of {function} failed:", file=sys.stderr)
    traceback.print_exception(error, file=sys.stderr)
