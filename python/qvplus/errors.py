# SPDX-License-Identifier: MIT
"""Exceptions of the client library: one class per result code.

Every failed call raises the class of its code; the exception carries the
library's message (``message``), the code (``code``) and the HTTP status of
the answer to that same call (``http_status``, 0 when the call sent no
request or got no answer).

Arguments that the module refuses before calling the library raise
:class:`InvalidArgument` (a :class:`ValueError`), :class:`ArgumentOverflow`
(also an :class:`OverflowError`) for an integer outside the range of its C
type, or :class:`TypeError` for a value of the wrong type; a call on a closed
client raises :class:`ClientClosed`.
"""
from typing import Dict, Optional, Tuple, Type

OK = 0


class QvplusError(Exception):
    """Base class; also raised, with its code, for a code this module does not know."""

    code: int = 0

    def __init__(self, message: str, http_status: int = 0, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.message: str = message
        self.http_status: int = http_status
        if code is not None:
            self.code = code

    def _what(self) -> str:
        return self.message

    def __str__(self) -> str:
        text = "%s (code %s" % (self._what(), self.code)
        if self.http_status:
            text += ", HTTP %d" % self.http_status
        return text + ")"


class InvalidArgument(QvplusError, ValueError):
    """A bad argument or setting, or the service's "bad_request"."""
    code = 1


class ArgumentOverflow(InvalidArgument, OverflowError):
    """An integer argument outside the range of its C type (it is never wrapped)."""


class ClientClosed(InvalidArgument):
    """A call on a client after close()."""


class NoTransport(QvplusError):
    """No HTTP transport is installed (or the one asked for is not available)."""
    code = 2


class TransportError(QvplusError):
    """The transport failed, or the call was cancelled: no HTTP answer was obtained."""
    code = 3


class AuthError(QvplusError):
    """HTTP 401 or 403, a redirect, or a refusal of the service ("unauthorized")."""
    code = 4


class NotFound(QvplusError):
    """HTTP 404, "not_found", or a missing cache file. A miss of the fake
    transport names the request that found no route in ``missed``
    ("GET https://..."), which the text of the exception shows."""
    code = 5
    missed: str = ""

    def _what(self) -> str:
        return "%s for %s" % (self.message, self.missed) if self.missed else self.message


class UpstreamError(QvplusError):
    """HTTP 5xx or an upstream failure reported by the service."""
    code = 6


class HttpError(QvplusError):
    """Any other unsuccessful status or unclassified service error."""
    code = 7


class ParseError(QvplusError):
    """The answer is not the expected JSON."""
    code = 8


class OutOfMemory(QvplusError, MemoryError):
    """The library ran out of memory."""
    code = 9


class NotArmed(QvplusError):
    """A write operation was called while writes are not armed."""
    code = 10


class CacheIOError(QvplusError):
    """A disk-cache file cannot be read or written."""
    code = 11


ERRORS: Tuple[Type[QvplusError], ...] = (InvalidArgument, NoTransport, TransportError, AuthError, NotFound,
                                         UpstreamError, HttpError, ParseError, OutOfMemory, NotArmed, CacheIOError)
_BY_CODE: Dict[int, Type[QvplusError]] = {cls.code: cls for cls in ERRORS}


def error_for(code: int, message: str, http_status: int = 0) -> QvplusError:
    """The exception for a non-zero result code."""
    cls = _BY_CODE.get(code)
    if cls is None:
        return QvplusError(message, http_status, code)
    return cls(message, http_status)
