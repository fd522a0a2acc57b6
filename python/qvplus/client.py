# SPDX-License-Identifier: MIT
"""The Client class: one handle of the client library and one method per operation."""
import ctypes
import json
import os
import tempfile
import threading
from typing import (Any, Callable, Dict, Final, List, Literal, Mapping, Optional, Tuple, TypeVar, Union,
                    overload)

from . import _fork, _native
from ._args import c_bool, c_double, c_int, c_int64, json_arg, path_arg, text_arg
from .errors import OK, ClientClosed, InvalidArgument, NoTransport, NotFound, QvplusError, TransportError, error_for
from .transport import CurlTransport, _CountingTable
from .types import (AccountResult, BrowseResult, ContinueResult, DetailFilesResult, ExternalSubtitlesResult,
                    GetGroupResult, HomeCachedResult, HomeResult, LoginResult, PersonResult, PrewarmResult,
                    ResolveEntryResult, ResolveTrailerResult, SaveProgressResult, SearchResult, TitleResult, TvResult,
                    WatchlistResult, WatchlistSetResult, WatchResult)


#: Authentication modes (qvplus_set_auth_mode): the session token as a cookie,
#: the password in a header, or nothing.
AUTH_JWT: Final[int] = 0
AUTH_PASSWORD: Final[int] = 1
AUTH_NONE: Final[int] = 2

#: A result: the library's JSON object parsed into Python dicts, lists, strings and numbers.
JSONObject = Dict[str, Any]
#: What a transport argument may be: "fake", "curl", a CurlTransport, or None.
TransportArg = Union[str, CurlTransport, None]
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

T = TypeVar("T")


class _Ticket:
    """One call of an AsyncClient, which its task may cancel."""
    __slots__ = ("cancelled",)

    def __init__(self) -> None:
        self.cancelled = False


# How often a cancel is repeated while the cancelled call has not yet reached
# the library (a cancel reaches only an operation already running there).
_RECANCEL_S = 0.02

# The ticket of the call an AsyncClient's worker thread is making.
_worker = threading.local()

_CLOSED = "the client is closed"
_FORKED_MID_CALL = ("the process forked while another thread's call on this client was running: this client "
                    "cannot be used in the child process (create a new Client there)")


#: The data operations, which AsyncClient runs on its completion queue, on any
#: of its handles and several at once.
OPERATIONS: Final[Tuple[str, ...]] = (
    "title", "tv", "person", "search", "account", "browse", "watchlist_get", "prewarm", "home", "home_cached",
    "continue_watching", "watch", "save_progress", "watchlist_set", "detail_files", "get_group", "resolve_entry",
    "external_subtitles", "resolve_trailer",
)
#: The calls on what every handle of an AsyncClient shares (transport,
#: settings, session, fake routes), which AsyncClient makes on its first
#: handle while no operation runs; the other handles are cloned afresh after.
SETTINGS: Final[Tuple[str, ...]] = (
    "use_fake", "use_curl", "remove_transport", "set_base_url", "set_auth_url", "set_gcp_url", "set_mfunc_url",
    "set_qvimdb_url", "set_auth_mode", "set_token", "set_password", "set_profile", "set_timeout_ms", "set_stall_ms",
    "set_image_widths", "set_cache_dir", "arm_writes", "clear_link_cache", "login", "logout", "fake_reset",
    "fake_add_route", "fake_load_routes",
)
#: Calls that only read what the handles share.
READS: Final[Tuple[str, ...]] = ("is_authenticated",)


def _decode(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", errors="replace") if raw is not None else ""


def version() -> str:
    """Version text of the loaded library, e.g. "1.2.0"."""
    return _decode(_native.client().qvplus_version())


def abi_version() -> int:
    """ABI version of the loaded library."""
    value: int = _native.client().qvplus_abi_version()
    return value


def curl_available() -> bool:
    """True when the transport library provides the libcurl transport."""
    return bool(_native.curl_table())


def resize_image_url(url: str, width: int) -> str:
    """`url` with its first "/t/p/original/" segment turned into "/t/p/w<width>/"
    (unchanged for a width of 0 or without that segment); sends nothing."""
    raw = text_arg("url", url)
    assert raw is not None
    w = c_int("width", width)
    cap = len(raw) + 32  # "original" becomes "w" and at most 10 digits
    out = ctypes.create_string_buffer(cap)
    rc = _native.client().qvplus_resize_image_url(raw, w, out, cap)
    if rc != OK:
        raise error_for(rc, "qvplus_resize_image_url refused the arguments (width %d)" % w)
    return _decode(out.value)


class Client:
    """One client of the service: a handle of the library.

    ``transport`` is "fake" (the built-in fake transport, for tests and demos),
    "curl" (the transport library's process-wide libcurl transport), a
    :class:`CurlTransport` (libcurl with its own CA, proxy, retries and log),
    or None (none yet; see use_fake() and use_curl()). The other keyword
    arguments call the setter of the same name.

    Results come back as Python objects parsed from the library's JSON, or as
    the JSON text itself with ``raw=True``. A failure raises the exception
    class of its code (see :mod:`qvplus.errors`), carrying the HTTP status of
    that call's answer.

    A client may be shared by threads: its calls are made one at a time (a
    lock per client). close() may be called from any thread: it cancels the
    call in progress, waits for it to end, then destroys the handle (wiping
    its secrets); every later call raises :class:`ClientClosed`. Use it as a
    context manager, or call close().

    After a fork (os.fork, multiprocessing) a client works in the child as
    in the parent, unless another thread's call on it was running when the
    process forked: the child's copy of the handle is then left in the middle
    of that call, and every call on the client in the child raises
    :class:`ClientClosed` saying so (the child's copy is never touched again).
    """

    def __init__(self, transport: TransportArg = None, *, base_url: Optional[str] = None,
                 auth_url: Optional[str] = None, gcp_url: Optional[str] = None, mfunc_url: Optional[str] = None,
                 qvimdb_url: Optional[str] = None, auth_mode: Optional[int] = None, token: Optional[str] = None,
                 password: Optional[str] = None, profile: Optional[int] = None, timeout_ms: Optional[int] = None,
                 stall_ms: Optional[int] = None, image_widths: Optional[Tuple[int, int, int]] = None,
                 cache_dir: Optional[PathArg] = None) -> None:
        self._blank(_native.client())
        self._h: Optional[int] = self._lib.qvplus_create()
        if not self._h:
            raise MemoryError("qvplus_create failed")
        _fork.track(self)
        try:
            setters: Tuple[Tuple[Callable[[Any], None], object], ...] = (
                (self.set_base_url, base_url), (self.set_auth_url, auth_url), (self.set_gcp_url, gcp_url),
                (self.set_mfunc_url, mfunc_url), (self.set_qvimdb_url, qvimdb_url),
                (self.set_auth_mode, auth_mode), (self.set_token, token), (self.set_password, password),
                (self.set_profile, profile), (self.set_timeout_ms, timeout_ms), (self.set_stall_ms, stall_ms),
                (self.set_cache_dir, cache_dir),
            )
            for setter, value in setters:
                if value is not None:
                    setter(value)
            if image_widths is not None:
                self.set_image_widths(*image_widths)
            if transport == "fake":
                self.use_fake()
            elif transport == "curl":
                self.use_curl()
            elif isinstance(transport, CurlTransport):
                self.use_curl(transport)
            elif transport is not None:
                raise InvalidArgument("transport must be 'fake', 'curl', a CurlTransport or None, not %r"
                                      % (transport,))
        except BaseException:
            self.close()
            raise

    def _blank(self, lib: ctypes.CDLL) -> None:
        """The state of a client without a handle yet."""
        self._lib = lib
        self._lock = threading.Lock()   # one call at a time
        self._state = threading.Lock()  # the handle's life and the call in flight; held only briefly
        self._inflight: Optional[object] = None
        self._closing = False
        self._closed_why = _CLOSED
        self._owner: Optional[int] = None  # thread making the call in progress
        self._view: Optional[_CountingTable] = None
        self._curl: Optional[CurlTransport] = None
        self._sent: Callable[[int], int] = _nothing_sent
        self._h = None

    def _clone(self) -> "Client":
        """A client on a clone of this handle (qvplus_clone): the same
        settings, session, transport and fake routes, and nothing mutable
        shared. The transport object stays this client's."""
        clone_fn: Any = getattr(self._lib, "qvplus_clone", None)
        if clone_fn is None:
            raise NotImplementedError("the loaded library has no qvplus_clone")
        other = Client.__new__(Client)
        other._blank(self._lib)
        with self._lock:
            if self._h is None or self._closing:
                raise ClientClosed("the client is closed")
            h = clone_fn(self._h)
            other._view, other._sent = self._view, self._sent
        if not h:
            raise MemoryError("qvplus_clone failed")
        other._h = h
        _fork.track(other)
        return other

    # ---- calls -------------------------------------------------------------

    def _run(self, invoke: Callable[[int], int], finish: Callable[[int], T]) -> T:
        """Makes one call of the library under the client's lock: `invoke`
        calls the C function on the handle, `finish` reads what it left."""
        if self._owner == threading.get_ident():
            raise RuntimeError("a qvplus client cannot be called from inside its own call (from a log function)")
        ticket = getattr(_worker, "ticket", None)
        with self._lock:
            with self._state:
                h = self._h
                if h is None or self._closing:
                    raise ClientClosed(self._closed_why)
                if ticket is not None and ticket.cancelled:
                    raise TransportError("cancelled")
                self._inflight = ticket if ticket is not None else _Ticket()
            self._owner = threading.get_ident()
            try:
                try:
                    sent = self._sent(h)
                    rc = invoke(h)
                finally:
                    with self._state:
                        self._inflight = None
                if rc != OK:
                    raise self._error(h, rc, sent)
                return finish(h)
            finally:
                self._owner = None

    def _error(self, h: int, rc: int, sent_before: int) -> QvplusError:
        # The handle's status stays from an earlier call when this one sent no
        # request: the status is this call's only when the transport was used.
        status = self._lib.qvplus_last_http_status(h) if self._sent(h) != sent_before else 0
        err = error_for(rc, _decode(self._lib.qvplus_last_error(h)), status)
        if isinstance(err, NotFound) and status == 404 and self._sent == self._fake_count:
            # A miss of the fake transport: which request found no route.
            last = _decode(self._lib.qvplus_fake_last_request_json(h))
            if last:
                request = json.loads(last)
                err.missed = "%s %s" % (request.get("method"), request.get("url"))
        return err

    def _peek(self, read: Callable[[int], T], default: T) -> T:
        """Reads handle state under the lock; `default` for a closed client."""
        if self._owner == threading.get_ident():
            raise RuntimeError("a qvplus client cannot be called from inside its own call (from a log function)")
        with self._lock:
            h = self._h
            return default if h is None or self._closing else read(h)

    def _status(self, invoke: Callable[[int], int]) -> None:
        self._run(invoke, _none)

    def _slot(self, invoke: Callable[[int], int], raw: bool) -> Any:
        """An operation that leaves its JSON in the result slot."""
        return self._run(invoke, self._slot_text if raw else self._slot_value)

    def _slot_text(self, h: int) -> str:
        return _decode(self._lib.qvplus_result_json(h))

    def _slot_value(self, h: int) -> Any:
        text = self._lib.qvplus_result_json(h)
        return json.loads(text) if text else None

    def _out(self, fn: Any, args: Tuple[Any, ...], raw: bool) -> Any:
        """An operation that hands out a `char **out_json` copy of its result."""
        out = ctypes.c_void_p()
        ref = ctypes.byref(out)

        def invoke(h: int) -> int:
            rc: int = fn(h, *args, ref)
            return rc

        def finish(h: int) -> Any:
            if not out.value:
                return None
            text = ctypes.string_at(out.value)
            return _decode(text) if raw else json.loads(text)

        try:
            return self._run(invoke, finish)
        finally:
            if out.value:
                self._lib.qvplus_free(out)

    # ---- lifecycle ---------------------------------------------------------

    def close(self) -> None:
        """Cancels the call in progress (from any thread), waits for it to end,
        then destroys the handle, wiping its secrets. Later calls raise
        ClientClosed; closing again does nothing."""
        state = getattr(self, "_state", None)
        if state is None:
            return
        if self._owner == threading.get_ident():
            raise RuntimeError("a qvplus client cannot be closed from inside its own call (from a log function)")
        with state:
            if self._h is None or self._closing:
                return
            self._closing = True
        # A cancel reaches only an operation already running in the library,
        # so it is repeated until the call in flight has let the lock go.
        while True:
            with state:
                if self._inflight is not None and self._h is not None:
                    self._cancel_now(self._h)
            if self._lock.acquire(timeout=_RECANCEL_S):
                break
        try:
            with state:
                h, self._h = self._h, None
            if h:
                self._lib.qvplus_destroy(h)
            self._drop_transport()
        finally:
            self._lock.release()

    def _fork_lock(self) -> threading.Lock:
        return self._state

    def _after_fork_in_child(self) -> None:
        # Only the forking thread goes on in the child. When it forked from
        # inside this client's own call (a log function), that call goes on.
        if self._owner == threading.get_ident():
            return
        self._lock = threading.Lock()  # a thread that held it is gone
        self._owner = None
        if self._inflight is not None and self._h is not None:
            # The handle was inside the library: its state, and that of the
            # transport it was using, are a call's half-way; neither is used
            # or released in this process.
            self._inflight = None
            self._h = None
            self._closing = True
            self._closed_why = _FORKED_MID_CALL
            if self._curl is not None:
                self._curl._never_release()

    def _cancel_now(self, h: int) -> None:
        fn = getattr(self._lib, "qvplus_cancel", None)
        if fn is not None:
            fn(h)

    def cancel(self) -> None:
        """Asks the call in progress on this client, if any, to stop, without
        waiting; it then raises TransportError("cancelled"). May be called from
        any thread; with no call in progress nothing happens."""
        if getattr(self._lib, "qvplus_cancel", None) is None:
            raise NotImplementedError("the loaded library has no qvplus_cancel")
        with self._state:
            call = self._inflight
            if self._h is None or call is None:
                return
            self._cancel_now(self._h)
        self._cancel_again(call)

    def _cancel_again(self, call: object) -> None:
        # A call caught between taking the lock and entering the library does
        # not see a cancel: it is repeated, from a timer, while that call runs.
        def again() -> None:
            with self._state:
                if self._inflight is not call or self._h is None:
                    return
                self._cancel_now(self._h)
            self._cancel_again(call)

        timer = threading.Timer(_RECANCEL_S, again)
        timer.daemon = True
        timer.start()

    def _cancel_ticket(self, ticket: _Ticket) -> None:
        """Cancels the call of `ticket`: before it starts, or while it runs."""
        with self._state:
            ticket.cancelled = True
            if self._h is not None and self._inflight is ticket:
                self._cancel_now(self._h)

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._h is None or self._closing

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone already
            pass

    # ---- diagnostics -------------------------------------------------------

    @property
    def last_error(self) -> str:
        """Error text of the last call; "" after a success and on a closed client."""
        return self._peek(lambda h: _decode(self._lib.qvplus_last_error(h)), "")

    @property
    def last_http_status(self) -> int:
        """HTTP status of the most recent answer the handle got (a call that sends
        no request leaves it as it was); 0 when none arrived."""
        return self._peek(lambda h: int(self._lib.qvplus_last_http_status(h)), 0)

    @property
    def result(self) -> Optional[JSONObject]:
        """The result slot (the last data operation's result), parsed; None when empty."""
        return self._run(_ok, self._slot_value)  # type: ignore[no-any-return]

    @property
    def result_text(self) -> str:
        """The result slot as JSON text; "" when empty."""
        return self._run(_ok, self._slot_text)

    @property
    def last_transport_error(self) -> int:
        """Class of the last transport failure (VANTREL_HTTP_E_*: 2 time-out,
        3 resolve, 4 connect, 5 TLS, 6 refused, 7 cancelled, 1 other), 0 after
        an HTTP answer or a call that sent nothing."""
        fn: Any = getattr(self._lib, "qvplus_last_transport_error", None)
        if fn is None:
            raise NotImplementedError("the loaded library has no qvplus_last_transport_error")
        return self._run(_ok, lambda h: int(fn(h)))

    @property
    def user_id(self) -> str:
        """User id of the signed-in user (the "userId" of the login result), for
        detail_files(); "" when not signed in and on a closed client."""
        fn: Any = getattr(self._lib, "qvplus_session_user_id", None)
        if fn is None:
            raise NotImplementedError("the loaded library has no qvplus_session_user_id")
        return self._peek(lambda h: _decode(fn(h)), "")

    # ---- transports --------------------------------------------------------

    def _install(self, table: Optional[int], view: Optional[_CountingTable], curl: Optional[CurlTransport],
                 sent: Callable[[int], int]) -> None:
        lib = self._lib

        def invoke(h: int) -> int:
            if table is None:
                rc: int = lib.qvplus_use_fake_http(h)
            else:
                rc = lib.qvplus_set_http_backend(h, table or None)
            return rc

        def finish(h: int) -> None:
            old = self._curl
            self._view, self._curl, self._sent = view, curl, sent
            if old is not None:
                old._detach()

        try:
            self._run(invoke, finish)
        except BaseException:
            if curl is not None:
                curl._detach()
            raise

    def _drop_transport(self) -> None:
        old, self._curl, self._view, self._sent = self._curl, None, None, _nothing_sent
        if old is not None:
            old._detach()

    def use_fake(self) -> None:
        """Switches to the built-in fake transport (its routes, counter and record stay)."""
        self._install(None, None, None, self._fake_count)

    def use_curl(self, transport: Optional[CurlTransport] = None) -> None:
        """Switches to a libcurl transport: `transport`, or the transport
        library's process-wide one (libcurl's CA bundle, the proxy variables)."""
        if transport is None:
            address = _native.curl_table()
            if not address:
                raise NoTransport("the transport library has no libcurl transport (vantrel_http_curl)")
            view = _CountingTable(address)
            self._install(view.address, view, None, lambda h: view.sent)
            return
        if not isinstance(transport, CurlTransport):
            raise TypeError("transport must be a CurlTransport, not %s" % type(transport).__name__)
        view = _CountingTable(transport._attach())
        self._install(view.address, view, transport, lambda h: view.sent)

    def remove_transport(self) -> None:
        """Removes the installed transport; operations then raise NoTransport."""
        self._install(0, None, None, _nothing_sent)

    def _fake_count(self, h: int) -> int:
        count: int = self._lib.qvplus_fake_request_count(h)
        return count

    # ---- configuration -----------------------------------------------------

    def _set_text(self, fn: Any, name: str, value: Optional[str]) -> None:
        raw = text_arg(name, value, optional=True)
        self._status(lambda h: int(fn(h, raw)))

    def set_base_url(self, url: Optional[str]) -> None:
        """URL of the catalog service ("http://" or "https://", no query or
        fragment); None or "" restores the default."""
        self._set_text(self._lib.qvplus_set_base_url, "url", url)

    def set_auth_url(self, url: Optional[str]) -> None:
        """URL of the sign-in service; None or "" restores the default."""
        self._set_text(self._lib.qvplus_set_auth_url, "url", url)

    def set_gcp_url(self, url: Optional[str]) -> None:
        """URL of the file index service; None or "" restores the default."""
        self._set_text(self._lib.qvplus_set_gcp_url, "url", url)

    def set_mfunc_url(self, url: Optional[str]) -> None:
        """URL of the user functions service; None or "" restores the default."""
        self._set_text(self._lib.qvplus_set_mfunc_url, "url", url)

    def set_qvimdb_url(self, url: Optional[str]) -> None:
        """URL of the metadata service; None or "" restores the default."""
        self._set_text(self._lib.qvplus_set_qvimdb_url, "url", url)

    def set_auth_mode(self, mode: int) -> None:
        """AUTH_JWT, AUTH_PASSWORD or AUTH_NONE."""
        m = c_int("mode", mode)
        self._status(lambda h: int(self._lib.qvplus_set_auth_mode(h, m)))

    def set_token(self, jwt: Optional[str]) -> None:
        """Installs a session token; None or "" removes it."""
        self._set_text(self._lib.qvplus_set_token, "jwt", jwt)

    def set_password(self, password: Optional[str]) -> None:
        """Installs the password of password mode; None or "" removes it.
        (Python cannot wipe its own copy of the text; the library wipes its copies.)"""
        self._set_text(self._lib.qvplus_set_password, "password", password)

    def set_profile(self, profile_id: int) -> None:
        """The profile that operations given a negative profile use."""
        p = c_int("profile_id", profile_id)
        self._status(lambda h: int(self._lib.qvplus_set_profile(h, p)))

    def set_timeout_ms(self, timeout_ms: int) -> None:
        """Time limit of each request in milliseconds (0 or less: the default)."""
        t = c_int("timeout_ms", timeout_ms)
        self._status(lambda h: int(self._lib.qvplus_set_timeout_ms(h, t)))

    def set_stall_ms(self, stall_ms: int) -> None:
        """Ends a request that receives nothing for this many milliseconds, with
        a TransportError of the time-out class (0: no limit, the default)."""
        fn: Any = getattr(self._lib, "qvplus_set_stall_ms", None)
        if fn is None:
            raise NotImplementedError("the loaded library has no qvplus_set_stall_ms")
        t = c_int("stall_ms", stall_ms)
        self._status(lambda h: int(fn(h, t)))

    def set_image_widths(self, card: int, detail: int, backdrop: int) -> None:
        """Widths that image URLs in results are resized to: cards, detail pages, backdrops."""
        c, d, b = c_int("card", card), c_int("detail", detail), c_int("backdrop", backdrop)
        self._status(lambda h: int(self._lib.qvplus_set_image_widths(h, c, d, b)))

    def set_cache_dir(self, directory: Optional[PathArg]) -> None:
        """Folder of the home-feed disk cache (one account's, not writable by
        other users); None or "" turns it off."""
        raw = path_arg("directory", directory)
        self._status(lambda h: int(self._lib.qvplus_set_cache_dir(h, raw)))

    def arm_writes(self, armed: bool = True) -> None:
        """Allows (or with False forbids again) the write operations."""
        a = c_bool("armed", armed)
        self._status(lambda h: int(self._lib.qvplus_arm_writes(h, a)))

    def clear_link_cache(self) -> None:
        """Empties the resolved-link and runtime-group caches."""
        self._status(lambda h: int(self._lib.qvplus_clear_link_cache(h)))

    # ---- session -----------------------------------------------------------

    @overload
    def login(self, email: str, password: str, *, raw: Literal[False] = ...) -> LoginResult: ...
    @overload
    def login(self, email: str, password: str, *, raw: Literal[True]) -> str: ...

    def login(self, email: str, password: str, *, raw: bool = False) -> Union[LoginResult, str]:
        """Signs in; returns {"ok", "userId", "email", "token"[, "name"][, "exp"]}
        and keeps the session. (Python cannot wipe its own copy of `password`;
        the library wipes its copies.)"""
        e, p = text_arg("email", email), text_arg("password", password)
        return self._slot(lambda h: int(self._lib.qvplus_login(h, e, p)), raw)  # type: ignore[no-any-return]

    def logout(self) -> None:
        """Signs out locally: disarms writes, wipes the token and password, empties the caches."""
        self._status(lambda h: int(self._lib.qvplus_logout(h)))

    def is_authenticated(self) -> bool:
        """True when the current mode has its secret (a token, or a password)."""
        return self._run(_ok, lambda h: bool(self._lib.qvplus_is_authenticated(h)))

    # ---- catalog reads -----------------------------------------------------

    @overload
    def title(self, imdb_id: str, *, raw: Literal[False] = ...) -> TitleResult: ...
    @overload
    def title(self, imdb_id: str, *, raw: Literal[True]) -> str: ...

    def title(self, imdb_id: str, *, raw: bool = False) -> Union[TitleResult, str]:
        """A title's detail page (`imdb_id` "tt" and digits), image URLs resized."""
        i = text_arg("imdb_id", imdb_id)
        return self._slot(lambda h: int(self._lib.qvplus_title(h, i)), raw)  # type: ignore[no-any-return]

    @overload
    def tv(self, imdb_id: str, season: int = ..., *, raw: Literal[False] = ...) -> TvResult: ...
    @overload
    def tv(self, imdb_id: str, season: int = ..., *, raw: Literal[True]) -> str: ...

    def tv(self, imdb_id: str, season: int = -1, *, raw: bool = False) -> Union[TvResult, str]:
        """A series' detail page; a negative `season` asks for no particular season."""
        i, s = text_arg("imdb_id", imdb_id), c_int("season", season)
        return self._slot(lambda h: int(self._lib.qvplus_tv(h, i, s)), raw)  # type: ignore[no-any-return]

    @overload
    def person(self, id_or_name: str, *, raw: Literal[False] = ...) -> PersonResult: ...
    @overload
    def person(self, id_or_name: str, *, raw: Literal[True]) -> str: ...

    def person(self, id_or_name: str, *, raw: bool = False) -> Union[PersonResult, str]:
        """A person's page, by id or by name."""
        i = text_arg("id_or_name", id_or_name)
        return self._slot(lambda h: int(self._lib.qvplus_person(h, i)), raw)  # type: ignore[no-any-return]

    @overload
    def search(self, query: str, page: int = ..., *, raw: Literal[False] = ...) -> SearchResult: ...
    @overload
    def search(self, query: str, page: int = ..., *, raw: Literal[True]) -> str: ...

    def search(self, query: str, page: int = 1, *, raw: bool = False) -> Union[SearchResult, str]:
        """One page of search results (pages below 2 ask for the first)."""
        q, p = text_arg("query", query), c_int("page", page)
        return self._slot(lambda h: int(self._lib.qvplus_search(h, q, p)), raw)  # type: ignore[no-any-return]

    @overload
    def account(self, *, raw: Literal[False] = ...) -> AccountResult: ...
    @overload
    def account(self, *, raw: Literal[True]) -> str: ...

    def account(self, *, raw: bool = False) -> Union[AccountResult, str]:
        """The signed-in account, as the service describes it."""
        return self._slot(lambda h: int(self._lib.qvplus_account(h)), raw)  # type: ignore[no-any-return]

    @overload
    def browse(self, kind: Optional[str] = ..., list_name: Optional[str] = ..., page: int = ..., *,
               raw: Literal[False] = ...) -> BrowseResult: ...
    @overload
    def browse(self, kind: Optional[str] = ..., list_name: Optional[str] = ..., page: int = ..., *,
               raw: Literal[True]) -> str: ...

    def browse(self, kind: Optional[str] = None, list_name: Optional[str] = None, page: int = 0, *,
               raw: bool = False) -> Union[BrowseResult, str]:
        """A catalog list by kind and list name (both optional), one page of it."""
        k, n, p = text_arg("kind", kind, optional=True), text_arg("list_name", list_name, optional=True), \
            c_int("page", page)
        return self._slot(lambda h: int(self._lib.qvplus_browse(h, k, n, p)), raw)  # type: ignore[no-any-return]

    @overload
    def watchlist_get(self, *, raw: Literal[False] = ...) -> WatchlistResult: ...
    @overload
    def watchlist_get(self, *, raw: Literal[True]) -> str: ...

    def watchlist_get(self, *, raw: bool = False) -> Union[WatchlistResult, str]:
        """The signed-in viewer's watchlist."""
        return self._slot(lambda h: int(self._lib.qvplus_watchlist_get(h)), raw)  # type: ignore[no-any-return]

    @overload
    def prewarm(self, imdb_id: str, season: int = ..., episode: int = ..., *,
                raw: Literal[False] = ...) -> PrewarmResult: ...
    @overload
    def prewarm(self, imdb_id: str, season: int = ..., episode: int = ..., *, raw: Literal[True]) -> str: ...

    def prewarm(self, imdb_id: str, season: int = -1, episode: int = -1, *,
                raw: bool = False) -> Union[PrewarmResult, str]:
        """Asks the catalog to prepare playback of a title or, with both 0 or greater, an episode."""
        i, s, e = text_arg("imdb_id", imdb_id), c_int("season", season), c_int("episode", episode)
        return self._slot(lambda h: int(self._lib.qvplus_prewarm(h, i, s, e)), raw)  # type: ignore[no-any-return]

    @overload
    def home(self, profile: int = ..., cap: int = ..., *, raw: Literal[False] = ...) -> HomeResult: ...
    @overload
    def home(self, profile: int = ..., cap: int = ..., *, raw: Literal[True]) -> str: ...

    def home(self, profile: int = -1, cap: int = 0, *, raw: bool = False) -> Union[HomeResult, str]:
        """The home feed of a profile (negative: the client's), at most `cap`
        items a shelf (0: 15); its last member "changed" tells whether it differs
        from the one seen before. Also written to the cache folder, if any."""
        p, c = c_int("profile", profile), c_int("cap", cap)
        return self._slot(lambda h: int(self._lib.qvplus_home(h, p, c)), raw)  # type: ignore[no-any-return]

    @overload
    def home_cached(self, profile: int = ..., *, raw: Literal[False] = ...) -> HomeCachedResult: ...
    @overload
    def home_cached(self, profile: int = ..., *, raw: Literal[True]) -> str: ...

    def home_cached(self, profile: int = -1, *, raw: bool = False) -> Union[HomeCachedResult, str]:
        """The home feed last written to the cache folder for the profile, without a request."""
        p = c_int("profile", profile)
        return self._slot(lambda h: int(self._lib.qvplus_home_cached(h, p)), raw)  # type: ignore[no-any-return]

    @overload
    def continue_watching(self, profile: int = ..., *, raw: Literal[False] = ...) -> ContinueResult: ...
    @overload
    def continue_watching(self, profile: int = ..., *, raw: Literal[True]) -> str: ...

    def continue_watching(self, profile: int = -1, *, raw: bool = False) -> Union[ContinueResult, str]:
        """The continue-watching row of a profile (qvplus_continue)."""
        p = c_int("profile", profile)
        return self._slot(lambda h: int(self._lib.qvplus_continue(h, p)), raw)  # type: ignore[no-any-return]

    @overload
    def watch(self, imdb_id: str, season: int = ..., episode: int = ..., native_mode: bool = ...,
              file_index: int = ..., *, raw: Literal[False] = ...) -> WatchResult: ...
    @overload
    def watch(self, imdb_id: str, season: int = ..., episode: int = ..., native_mode: bool = ...,
              file_index: int = ..., *, raw: Literal[True]) -> str: ...

    def watch(self, imdb_id: str, season: int = -1, episode: int = -1, native_mode: bool = False,
              file_index: int = -1, *, raw: bool = False) -> Union[WatchResult, str]:
        """How to play a title or an episode: the stream and direct URLs."""
        i, s, e = text_arg("imdb_id", imdb_id), c_int("season", season), c_int("episode", episode)
        n, f = c_bool("native_mode", native_mode), c_int("file_index", file_index)
        return self._slot(lambda h: int(self._lib.qvplus_watch(h, i, s, e, n, f)), raw)  # type: ignore[no-any-return]

    # ---- writes (need arm_writes) -------------------------------------------

    @overload
    def save_progress(self, imdb_id: str, season: int, episode: int, position_sec: float, duration_sec: float,
                      file_size: int = ..., *, raw: Literal[False] = ...) -> SaveProgressResult: ...
    @overload
    def save_progress(self, imdb_id: str, season: int, episode: int, position_sec: float, duration_sec: float,
                      file_size: int = ..., *, raw: Literal[True]) -> str: ...

    def save_progress(self, imdb_id: str, season: int, episode: int, position_sec: float, duration_sec: float,
                      file_size: int = 0, *, raw: bool = False) -> Union[SaveProgressResult, str]:
        """Records a playback position (seconds, finite, duration above 0)."""
        i, s, e = text_arg("imdb_id", imdb_id), c_int("season", season), c_int("episode", episode)
        pos, dur = c_double("position_sec", position_sec), c_double("duration_sec", duration_sec)
        size = c_int64("file_size", file_size)
        return self._slot(  # type: ignore[no-any-return]
            lambda h: int(self._lib.qvplus_save_progress(h, i, s, e, pos, dur, size)), raw)

    @overload
    def watchlist_set(self, imdb_id: str, add: bool = ..., *, raw: Literal[False] = ...) -> WatchlistSetResult: ...
    @overload
    def watchlist_set(self, imdb_id: str, add: bool = ..., *, raw: Literal[True]) -> str: ...

    def watchlist_set(self, imdb_id: str, add: bool = True, *, raw: bool = False) -> Union[WatchlistSetResult, str]:
        """Adds a title to the watchlist, or removes it with add=False."""
        i, a = text_arg("imdb_id", imdb_id), c_bool("add", add)
        return self._slot(lambda h: int(self._lib.qvplus_watchlist_set(h, i, a)), raw)  # type: ignore[no-any-return]

    # ---- files and playback -------------------------------------------------

    @overload
    def detail_files(self, imdb_id: str, user_id: Optional[str] = ..., profile_id: int = ...,
                     has_aurelle: bool = ..., season: int = ..., episode: int = ..., *,
                     raw: Literal[False] = ...) -> DetailFilesResult: ...
    @overload
    def detail_files(self, imdb_id: str, user_id: Optional[str] = ..., profile_id: int = ...,
                     has_aurelle: bool = ..., season: int = ..., episode: int = ..., *,
                     raw: Literal[True]) -> str: ...

    def detail_files(self, imdb_id: str, user_id: Optional[str] = None, profile_id: int = -1,
                     has_aurelle: bool = False, season: int = -1, episode: int = -1, *,
                     raw: bool = False) -> Union[DetailFilesResult, str]:
        """Playable files of a title or an episode, merged with the user's progress."""
        args = (text_arg("imdb_id", imdb_id), text_arg("user_id", user_id, optional=True),
                c_int("profile_id", profile_id), c_bool("has_aurelle", has_aurelle), c_int("season", season),
                c_int("episode", episode))
        return self._out(self._lib.qvplus_detail_files, args, raw)  # type: ignore[no-any-return]

    @overload
    def get_group(self, group_id: str, *, raw: Literal[False] = ...) -> GetGroupResult: ...
    @overload
    def get_group(self, group_id: str, *, raw: Literal[True]) -> str: ...

    def get_group(self, group_id: str, *, raw: bool = False) -> Union[GetGroupResult, str]:
        """A runtime configuration group (kept 600 seconds); its settings hold credentials."""
        return self._out(self._lib.qvplus_get_group, (text_arg("group_id", group_id),),  # type: ignore[no-any-return]
                         raw)

    @overload
    def resolve_entry(self, entry_uri: str, content_source: Optional[str] = ..., runtime_configs: Any = ...,
                      season: int = ..., episode: int = ..., full_season: bool = ..., *,
                      raw: Literal[False] = ...) -> ResolveEntryResult: ...
    @overload
    def resolve_entry(self, entry_uri: str, content_source: Optional[str] = ..., runtime_configs: Any = ...,
                      season: int = ..., episode: int = ..., full_season: bool = ..., *,
                      raw: Literal[True]) -> str: ...

    def resolve_entry(self, entry_uri: str, content_source: Optional[str] = None, runtime_configs: Any = None,
                      season: int = 0, episode: int = 0, full_season: bool = False, *,
                      raw: bool = False) -> Union[ResolveEntryResult, str]:
        """Turns a playable entry into what the player needs. `runtime_configs`:
        the user's groups as JSON text or as Python lists and dicts."""
        args = (text_arg("entry_uri", entry_uri), text_arg("content_source", content_source, optional=True),
                json_arg("runtime_configs", runtime_configs), c_int("season", season), c_int("episode", episode),
                c_bool("full_season", full_season))
        return self._out(self._lib.qvplus_resolve_entry, args, raw)  # type: ignore[no-any-return]

    @overload
    def external_subtitles(self, imdb_id: str, season: int = ..., episode: int = ..., file_size: int = ..., *,
                           raw: Literal[False] = ...) -> ExternalSubtitlesResult: ...
    @overload
    def external_subtitles(self, imdb_id: str, season: int = ..., episode: int = ..., file_size: int = ..., *,
                           raw: Literal[True]) -> str: ...

    def external_subtitles(self, imdb_id: str, season: int = 0, episode: int = 0, file_size: int = 0, *,
                           raw: bool = False) -> Union[ExternalSubtitlesResult, str]:
        """External subtitle tracks of a title or an episode."""
        args = (text_arg("imdb_id", imdb_id), c_int("season", season), c_int("episode", episode),
                c_int64("file_size", file_size))
        return self._out(self._lib.qvplus_external_subtitles, args, raw)  # type: ignore[no-any-return]

    @overload
    def resolve_trailer(self, imdb_id: str, *, raw: Literal[False] = ...) -> ResolveTrailerResult: ...
    @overload
    def resolve_trailer(self, imdb_id: str, *, raw: Literal[True]) -> str: ...

    def resolve_trailer(self, imdb_id: str, *, raw: bool = False) -> Union[ResolveTrailerResult, str]:
        """The trailer link of a title ({"ok": False, ...} when there is none)."""
        return self._out(self._lib.qvplus_resolve_trailer,  # type: ignore[no-any-return]
                         (text_arg("imdb_id", imdb_id),), raw)

    @staticmethod
    def resize_image_url(url: str, width: int) -> str:
        """Same as qvplus.resize_image_url."""
        return resize_image_url(url, width)

    # ---- fake transport ------------------------------------------------------

    def fake_reset(self) -> None:
        """Removes the fake transport's routes, zeroes its counter, forgets its record."""
        self._status(lambda h: int(self._lib.qvplus_fake_reset(h)))

    def fake_add_route(self, method: str, url: str, status: int = 200, body: Any = "",
                       headers: Union[None, str, Mapping[str, str]] = None) -> None:
        """A canned answer of the fake transport for `method` and the exact `url`.
        `body` is text, or a Python value sent as JSON; `headers` a mapping or
        "Name: value" lines; a status of 0 or less simulates a transport failure
        whose message is `body`. Later routes shadow earlier ones."""
        if isinstance(headers, Mapping):
            headers = "\n".join("%s: %s" % item for item in headers.items())
        m, u, s = text_arg("method", method), text_arg("url", url), c_int("status", status)
        hd, b = text_arg("headers", headers, optional=True), json_arg("body", body)
        self._status(lambda h: int(self._lib.qvplus_fake_add_route(h, m, u, s, hd, b)))

    def fake_load_routes(self, routes: Union[str, bytes, "os.PathLike[Any]", List[Any], Dict[str, Any]]) -> None:
        """Adds the routes of a route file (a path), or of a route file's
        content given as a list of route objects or a dict of such lists,
        after checking all of them (see qvplus_fake_load_routes). A faulty
        route raises InvalidArgument naming the route and the member."""
        fn: Any = getattr(self._lib, "qvplus_fake_load_routes", None)
        if fn is None:
            raise NoTransport("the loaded client library has no qvplus_fake_load_routes (it needs 1.3)")
        if isinstance(routes, (list, dict)):
            text = json_arg("routes", routes)
            with tempfile.TemporaryDirectory(prefix="qvplus-routes-") as folder:
                path = os.path.join(folder, "routes.json")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                with os.fdopen(fd, "wb") as f:
                    f.write(text or b"")
                raw = path_arg("routes", path)
                self._status(lambda h: int(fn(h, raw)))
            return
        raw = path_arg("routes", routes)
        self._status(lambda h: int(fn(h, raw)))

    def fake_request_count(self) -> int:
        """Requests the fake transport received since creation or fake_reset()."""
        return self._run(_ok, self._fake_count)

    def fake_last_request(self) -> Optional[JSONObject]:
        """The last request the fake transport received, {"method","url","headers","body"}; None when none."""
        text = self._run(_ok, lambda h: _decode(self._lib.qvplus_fake_last_request_json(h)))
        value: Optional[JSONObject] = json.loads(text) if text else None
        return value


def _ok(h: int) -> int:
    return OK


def _none(h: int) -> None:
    return None


def _nothing_sent(h: int) -> int:
    return 0
