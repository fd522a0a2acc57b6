# SPDX-License-Identifier: MIT
"""HTTP transports a client can use: the libcurl transport of the transport
library, with options (CurlTransport), and the process-wide one."""
import ctypes
import os
import threading
from typing import Callable, Optional, Union

from . import _fork, _native
from ._args import c_int, path_arg, text_arg
from .errors import InvalidArgument, NoTransport

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
LogFunction = Callable[[str], object]


class CurlTransport:
    """A libcurl transport with its own options (vantrel_http_curl_new).

    ``ca_file`` is a CA bundle and ``ca_dir`` a folder of hashed CA
    certificates to verify servers with (None: libcurl's defaults);
    ``proxy`` a proxy URL ("" for none at all; None: the proxy environment
    variables); ``retries`` how often a GET whose connection failed, or that
    was answered 429 or 503, is sent again (0 to 10; more counts as 10).
    ``log`` is called with one line of text per try of an exchange (method,
    URL, status or failure, size, time; never a request header or body). It is
    called from the thread that runs the request, possibly from several
    threads at once when several clients share the transport, and must not
    call back into a client that is running that request; an exception it
    raises is reported through ``sys.unraisablehook`` and does not stop the
    request.

    Any number of clients, on any threads, may share one transport. It lives
    as long as a client uses it: close() (or the end of the last reference)
    releases it once no client is attached any more.
    """

    def __init__(self, *, ca_file: Optional[PathArg] = None, ca_dir: Optional[PathArg] = None,
                 proxy: Optional[str] = None, retries: int = 0, log: Optional[LogFunction] = None) -> None:
        self._table: Optional[int] = None
        self._lock = threading.Lock()
        self._users = 0
        self._closed = False
        self._keep = False  # never released: left half-way in a call at a fork
        opts = _native.CurlOptions()
        opts.struct_size = ctypes.sizeof(_native.CurlOptions)
        opts.ca_file = path_arg("ca_file", ca_file)
        opts.ca_dir = path_arg("ca_dir", ca_dir)
        opts.proxy = text_arg("proxy", proxy, optional=True)
        opts.retries = c_int("retries", retries)
        if opts.retries < 0:
            raise InvalidArgument("retries must be 0 or greater, not %d" % opts.retries)
        if log is not None and not callable(log):
            raise TypeError("log must be a callable taking one line of text, not %s" % type(log).__name__)
        self._log = log
        # The C function pointer must stay alive as long as the table.
        self._log_fn = _native.LOG_FN(self._on_log) if log is not None else None
        if self._log_fn is not None:
            opts.log = self._log_fn
        lib = _native.transport()
        new = getattr(lib, "vantrel_http_curl_new", None) if lib is not None else None
        if lib is None or new is None:
            raise NoTransport("the transport library with vantrel_http_curl_new was not found")
        table = new(ctypes.byref(opts))
        if not table:
            raise NoTransport("vantrel_http_curl_new failed (no libcurl in the transport library, or out of memory)")
        self._lib: ctypes.CDLL = lib
        self._table = table
        _fork.track(self)

    def _on_log(self, user: Optional[int], line: Optional[bytes]) -> None:
        # Runs on the requesting thread; ctypes reports an exception raised
        # here through sys.unraisablehook and returns to C as usual.
        if self._log is not None and line is not None:
            self._log(line.decode("utf-8", errors="replace"))

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closed

    def close(self) -> None:
        """Releases the transport now, or once the last client using it lets it go.
        Clients cannot take it up any more."""
        with self._lock:
            self._closed = True
            if self._users == 0:
                self._release()

    def _release(self) -> None:
        table, self._table = self._table, None
        if table and not self._keep:
            self._lib.vantrel_http_curl_free(table)

    def _fork_lock(self) -> threading.Lock:
        return self._lock

    def _after_fork_in_child(self) -> None:
        pass  # its lock, taken for the fork, was let go; its clients see to the rest

    def _never_release(self) -> None:
        """In a child whose fork caught a call on this table half-way: the table
        stays in use by the clients that have it, and is never freed here."""
        self._keep = True

    def _attach(self) -> int:
        """Counts one more client using the table; returns its address."""
        with self._lock:
            if self._closed or not self._table:
                raise InvalidArgument("the transport is closed")
            self._users += 1
            return self._table

    def _detach(self) -> None:
        with self._lock:
            self._users -= 1
            if self._users == 0 and self._closed:
                self._release()

    def __enter__(self) -> "CurlTransport":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # Clients hold a reference while they use the table, so none does now.
        try:
            if getattr(self, "_table", None):
                self._release()
        except Exception:  # interpreter shutdown: the library may be gone already
            pass


class _CountingTable:
    """A handle's view of a transport table that counts the requests sent
    through it, so that an error can tell whether its own call got an answer.
    The batch entry, when the table has one, is passed through (counting each
    request of a batch), so that independent requests still go together."""

    def __init__(self, inner_address: int) -> None:
        inner = _native.HttpTable.from_address(inner_address)
        request = _native.REQUEST_FN(inner.request)
        self.sent = 0

        def forward(ctx: Optional[int], rq: Optional[int], code: Optional[int], err: Optional[int]) -> int:
            self.sent += 1
            rc: int = request(ctx, rq, code, err)
            return rc

        self._forward = _native.REQUEST_FN(forward)
        self._forward_batch: Optional[object] = None
        batch_address: Optional[int] = None
        if inner.has_batch():
            batch = _native.BATCH_FN(inner.request_batch)

            def forward_batch(ctx: Optional[int], count: int, rqs: Optional[int], results: Optional[int],
                              codes: Optional[int], errs: Optional[int]) -> None:
                self.sent += count
                batch(ctx, count, rqs, results, codes, errs)

            self._forward_batch = _native.BATCH_FN(forward_batch)
            batch_address = ctypes.cast(self._forward_batch, ctypes.c_void_p).value
        self.table = _native.HttpTable(ctypes.sizeof(_native.HttpTable), inner.abi, inner.ctx,
                                       ctypes.cast(self._forward, ctypes.c_void_p).value, inner.free_buf,
                                       batch_address)

    @property
    def address(self) -> int:
        """Address of the table to install in a handle."""
        return ctypes.addressof(self.table)
