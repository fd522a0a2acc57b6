# SPDX-License-Identifier: MIT
"""The asyncio client: the methods of Client as coroutines, run on the
library's completion queue, whose descriptor the event loop watches, so that
the loop never waits for the network and calls run several at once."""
import asyncio
import ctypes
import functools
import inspect
import itertools
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple
from collections import deque

from . import _native
from ._aio_types import AsyncMethods
from .client import OPERATIONS, READS, SETTINGS, Client, JSONObject, PathArg, TransportArg
from .errors import ClientClosed, QvplusError, TransportError

OK = 0


class _Job:
    """One call on the queue: what the worker runs, and what it gave. A
    direct job has no Python part on the worker: the worker calls the C
    function itself, and `finish` reads the handle on the loop's thread."""
    __slots__ = ("call", "client", "future", "exclusive", "retire", "id", "ran", "value", "error", "finish",
                 "sent", "keep")

    def __init__(self, call: Callable[[], Any], client: Client, future: "asyncio.Future[Any]", exclusive: bool,
                 retire: bool) -> None:
        self.call = call
        self.client = client
        self.future = future
        self.exclusive = exclusive
        self.retire = retire
        self.id = 0
        self.ran = False
        self.value: Any = None
        self.error: Optional[BaseException] = None
        self.finish: Optional[Callable[[int], Any]] = None
        self.sent = 0
        self.keep: Any = None  # the argument's C string, alive until the end


# The calls the queues' workers are to run, by key; the key is the job's
# argument and its user pointer.
_jobs: Dict[int, _Job] = {}
_keys = itertools.count(1)


def _run_job(h: Optional[int], key: Optional[int]) -> int:
    """The job function of every AsyncClient: runs on a worker of the queue."""
    job = _jobs.get(key or 0)
    if job is None:
        return 1
    job.ran = True
    try:
        job.value = job.call()
    except BaseException as e:  # handed to the awaiting coroutine
        job.error = e
    return OK


_JOB_FN = _native.JOB_FN(_run_job)
_JOB_FN_ADDRESS = ctypes.cast(_JOB_FN, ctypes.c_void_p).value

# The library's functions that take a handle and one C string and return a
# qvplus_err: the shape of a job function, so the worker calls them itself,
# without taking the interpreter's lock.
_DIRECT = frozenset(name for name, (result, args) in _native.PROTOTYPES.items()
                    if result is ctypes.c_int and list(args) == [ctypes.c_void_p, ctypes.c_char_p])


class _NotDirect(Exception):
    """The operation does more than one such call: it runs on the worker."""


class _Capture:
    """Stands for a handle's library while an operation's Python side runs on
    the loop's thread: it records the one C call instead of making it."""

    def __init__(self) -> None:
        self.name: Optional[str] = None
        self.arg: Optional[bytes] = None

    def __getattr__(self, name: str) -> Callable[..., int]:
        if self.name is not None or name not in _DIRECT:
            raise _NotDirect(name)

        def record(h: object, arg: Optional[bytes]) -> int:
            if self.name is not None or not (arg is None or isinstance(arg, bytes)):
                raise _NotDirect(name)
            self.name, self.arg = name, arg
            return OK
        return record


class _Stand(Client):
    """A copy of a handle's client that an operation's Python side runs on,
    so that the client itself, which other threads may use, is not changed."""

    def __init__(self, handle: Client, lib: object, run: Callable[..., Any]) -> None:
        # Client.__init__ is not called: the copy shares the client's handle.
        self.__dict__.update(handle.__dict__)
        self._lib = lib  # type: ignore[assignment]
        self._run = run  # type: ignore[assignment]

    def __del__(self) -> None:
        pass  # the handle stays the client's


def _plan(handle: Client, method: Callable[..., Any], args: Tuple[Any, ...],
          kwargs: Dict[str, Any]) -> Optional[Tuple[str, Optional[bytes], Callable[[int], Any]]]:
    """Runs the Python side of an operation on the loop's thread (its
    argument checks raise here), recording its C call instead of making it:
    the function's name, its text argument and what reads the handle after
    it; None when the operation is not one C call of the job function's
    shape, and then nothing was called."""
    capture = _Capture()
    planned: List[Callable[[int], Any]] = []

    def run(invoke: Callable[[int], int], finish: Callable[[int], Any]) -> Any:
        invoke(0)
        if capture.name is None:
            raise _NotDirect()
        planned.append(finish)
        return planned  # what the method returns when it returns its call's value

    stand = _Stand(handle, capture, run)
    try:
        if method(stand, *args, **kwargs) is not planned or capture.name is None:
            return None
    except _NotDirect:
        return None
    stand._lib = handle._lib  # what reads the handle afterwards uses the library
    return capture.name, capture.arg, planned[0]


class AsyncClient(AsyncMethods):
    """A client for asyncio, taking the same arguments as :class:`Client`, and
    ``concurrency``: how many calls run at once (default 4).

    Every method of Client is a coroutine here, with the same parameters. The
    calls run on the library's completion queue, on up to ``concurrency``
    handles: the client's own and clones of it, each with its own caches (the
    home feed's signatures, links, groups). Settings, the session calls and
    the fake transport's routes apply to all of them: such a call waits for the
    operations in progress, is made on the client's own handle, and the
    clones are made afresh after it. The event loop learns of ends through
    the queue's descriptor (loop.add_reader). Cancelling the task of a call
    cancels its job: a queued one never runs, a running one is stopped in the
    library, and the client stays usable. ``async with`` closes the client; so
    do aclose() and close().
    """

    def __init__(self, transport: TransportArg = None, *, base_url: Optional[str] = None,
                 auth_url: Optional[str] = None, gcp_url: Optional[str] = None, mfunc_url: Optional[str] = None,
                 qvimdb_url: Optional[str] = None, auth_mode: Optional[int] = None, token: Optional[str] = None,
                 password: Optional[str] = None, profile: Optional[int] = None, timeout_ms: Optional[int] = None,
                 stall_ms: Optional[int] = None, image_widths: Optional[Tuple[int, int, int]] = None,
                 cache_dir: Optional[PathArg] = None, concurrency: int = 4) -> None:
        if not isinstance(concurrency, int) or isinstance(concurrency, bool) or not 1 <= concurrency <= 64:
            raise ValueError("concurrency must be an int from 1 to 64")
        self._lib = _native.client()
        if getattr(self._lib, "qvplus_queue_create", None) is None:
            raise NotImplementedError("the loaded library has no completion queue (qvplus_queue_create)")
        self._queue: Optional[int] = None
        self._client = Client(transport, base_url=base_url, auth_url=auth_url, gcp_url=gcp_url,
                              mfunc_url=mfunc_url, qvimdb_url=qvimdb_url, auth_mode=auth_mode, token=token,
                              password=password, profile=profile, timeout_ms=timeout_ms, stall_ms=stall_ms,
                              image_widths=image_widths, cache_dir=cache_dir)
        self._queue = self._lib.qvplus_queue_create(concurrency)
        if not self._queue:
            self._client.close()
            raise MemoryError("qvplus_queue_create failed")
        self._fd: int = self._lib.qvplus_queue_fd(self._queue)
        self._concurrency = concurrency if getattr(self._lib, "qvplus_clone", None) is not None else 1
        self._clones: List[Client] = []
        self._idle: List[Client] = [self._client]
        self._running: Dict[int, _Job] = {}     # by key
        self._line: Deque[Tuple[bool, "asyncio.Future[Client]"]] = deque()  # (exclusive, waiter)
        self._exclusive = False                 # a setting runs
        self._out = 0                           # handles handed to calls
        self._retired_requests = 0              # fake requests of clones let go
        self._last: Optional[Client] = None     # the handle of the last call
        self._last_record: Optional[JSONObject] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._closed = False
        self._completion = _native.Completion()
        self._completion.struct_size = ctypes.sizeof(_native.Completion)
        self._completion_ref = ctypes.byref(self._completion)
        self._direct: Dict[str, Optional[int]] = {}  # the addresses of the C functions jobs call directly

    @property
    def client(self) -> Client:
        """The synchronous client underneath: the handle that settings go to."""
        return self._client

    @property
    def closed(self) -> bool:
        """True once the client is closed."""
        return self._closed

    # ---- the queue ---------------------------------------------------------

    def _attach(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self._loop is not loop:
            if self._running:
                raise RuntimeError("an AsyncClient is used by one event loop at a time")
            self._detach()
            loop.add_reader(self._fd, self._on_ready)
            self._loop = loop
        return loop

    def _detach(self) -> None:
        if self._loop is not None and not self._loop.is_closed():
            self._loop.remove_reader(self._fd)
        self._loop = None

    def _free_handle(self) -> Optional[Client]:
        """A handle for an operation now, when one is free."""
        if len(self._clones) + 1 < self._concurrency and self._client in self._idle:
            # The clones are made while the client's own handle is free, never
            # while a call uses it.
            try:
                while len(self._clones) + 1 < self._concurrency:
                    clone = self._client._clone()
                    self._clones.append(clone)
                    self._idle.append(clone)
            except (MemoryError, QvplusError):
                pass  # fewer calls at once
            # The client's own handle is handed out last.
            self._idle.remove(self._client)
            self._idle.insert(0, self._client)
        if not self._idle:
            return None
        self._out += 1
        return self._idle.pop()

    def _pump(self) -> None:
        """Hands handles to the calls in line, in their order."""
        while self._line and not self._exclusive:
            exclusive, waiter = self._line[0]
            if waiter.done():  # its task was cancelled while it waited
                self._line.popleft()
                continue
            if exclusive:
                if self._out:
                    return
                self._line.popleft()
                self._exclusive = True
                self._idle.remove(self._client)
                self._out += 1
                waiter.set_result(self._client)
                return
            handle = self._free_handle()
            if handle is None:
                return
            self._line.popleft()
            waiter.set_result(handle)

    async def _handle(self, exclusive: bool) -> Client:
        if self._closed:
            raise ClientClosed("the client is closed")
        if not exclusive and not self._line and not self._exclusive:
            handle = self._free_handle()
            if handle is not None:
                return handle
        waiter: "asyncio.Future[Client]" = asyncio.get_running_loop().create_future()
        self._line.append((exclusive, waiter))
        self._pump()
        try:
            return await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():
                self._release(waiter.result(), exclusive)
            raise

    def _release(self, handle: Client, exclusive: bool, retire: bool = False) -> None:
        self._out -= 1
        if not self._closed:
            self._idle.append(handle)
            if retire:
                self._after_setting()
        if exclusive:
            self._exclusive = False
        self._pump()

    async def _call(self, call: Callable[[Client], Any], exclusive: bool = False, retire: bool = False,
                    operation: Optional[Tuple[Callable[..., Any], Tuple[Any, ...], Dict[str, Any]]] = None) -> Any:
        """Runs call(handle) on a worker of the queue, on a free handle (the
        client's own one for an exclusive call) and waits for its end; a
        call with `retire` lets the clones go after it. An `operation`
        (Client's method, its arguments) that is one C call of the job
        function's shape is submitted as that C call, its Python side run
        here."""
        if self._closed:
            raise ClientClosed("the client is closed")
        loop = self._attach()
        # A free handle at once when no call waits for one; else in line.
        free = None if exclusive or self._line or self._exclusive else self._free_handle()
        handle = free if free is not None else await self._handle(exclusive)
        h = handle._h
        try:
            direct = _plan(handle, *operation) if operation is not None and h else None
        except BaseException:
            self._release(handle, exclusive)
            raise
        future: "asyncio.Future[Any]" = loop.create_future()
        job = _Job(functools.partial(call, handle), handle, future, exclusive, retire)
        key = next(_keys)
        _jobs[key] = job
        if direct is not None and h:
            name, arg, job.finish = direct
            fn = self._direct.get(name)
            if fn is None:
                fn = self._direct[name] = ctypes.cast(getattr(handle._lib, name), ctypes.c_void_p).value
            job.keep = arg  # a bytes object passes as a pointer to its NUL-terminated text
            job.sent = handle._sent(h)
            job.id = self._lib.qvplus_queue_submit(self._queue, h, fn, arg, key)
        else:
            job.id = self._lib.qvplus_queue_submit(self._queue, h, _JOB_FN_ADDRESS, key, key) if h else 0
        if not job.id:
            del _jobs[key]
            self._release(handle, exclusive)
            if self._closed or not h:
                raise ClientClosed("the client is closed")
            raise MemoryError("qvplus_queue_submit refused the call")
        self._running[key] = job
        try:
            return await future
        except asyncio.CancelledError:
            if self._queue and (not future.done() or future.cancelled()):
                self._lib.qvplus_queue_cancel(self._queue, job.id)
            raise

    def _on_ready(self) -> None:
        """Takes every finished job: the event loop's reader of the descriptor."""
        take, q, ref, c = self._lib.qvplus_queue_take, self._queue, self._completion_ref, self._completion
        while q and take(q, ref) == 1:
            key = c.user or 0
            job = _jobs.pop(key, None)
            self._running.pop(key, None)
            if job is None:
                continue
            self._last = job.client
            if job.finish is not None:
                self._finish(job, c)
            self._release(job.client, job.exclusive, job.retire)
            future = job.future
            if future.done():
                continue
            if not job.ran:
                future.set_exception(TransportError("cancelled"))
            elif job.error is not None:
                future.set_exception(job.error)
            else:
                future.set_result(job.value)

    def _finish(self, job: _Job, c: _native.Completion) -> None:
        """Reads what a direct job left on its handle, now free, as the
        Client's method does after its C call."""
        client = job.client
        h = client._h
        if h is None:
            return
        try:
            if c.rc == OK:
                job.value = job.finish(h) if job.finish is not None else None
            elif c.error == b"cancelled" and self._lib.qvplus_last_error(h) != b"cancelled":
                return  # cancelled before it started: job.ran stays False
            else:
                job.error = client._error(h, c.rc, job.sent)
        except BaseException as e:  # handed to the awaiting coroutine
            job.error = e
        job.ran = True

    def _after_setting(self) -> None:
        """The clones are made afresh from the client's handle after a setting."""
        for clone in self._clones:
            if clone in self._idle:
                self._idle.remove(clone)
            self._retire(clone)
        self._clones = []

    def _retire(self, clone: Client) -> None:
        if clone is self._last:
            self._last_record = clone.fake_last_request()
            self._last = None
        self._retired_requests += clone.fake_request_count()
        clone.close()

    # ---- lifecycle ---------------------------------------------------------

    def _shutdown(self) -> List[_Job]:
        """Cancels every call, waits for the running ones to stop, destroys
        the queue and the handles; returns the calls left without an end."""
        if getattr(self, "_closed", True) or self._queue is None:
            return []
        self._closed = True
        queue, self._queue = self._queue, None
        self._lib.qvplus_queue_destroy(queue)
        running = list(self._running.values())
        for key in self._running:
            _jobs.pop(key, None)
        self._running.clear()
        for clone in self._clones:
            clone.close()
        self._clones = []
        self._idle = []
        self._client.close()
        return running

    def close(self) -> None:
        """Closes the client (blocking): cancels every call, waits for the
        running ones to stop, destroys the handles and the queue."""
        loop = getattr(self, "_loop", None)
        running = self._shutdown()
        if loop is not None and not loop.is_closed():
            try:
                running_loop: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
            except RuntimeError:
                running_loop = None
            if running_loop is loop:
                self._fail(running)
            else:
                loop.call_soon_threadsafe(self._fail, running)

    def _fail(self, running: List[_Job]) -> None:
        self._detach()
        for job in running:
            if not job.future.done():
                job.future.set_exception(ClientClosed("the client is closed"))
        for _, waiter in self._line:
            if not waiter.done():
                waiter.set_exception(ClientClosed("the client is closed"))
        self._line.clear()

    async def aclose(self) -> None:
        """Closes the client without blocking the event loop."""
        self._detach()
        running = await asyncio.get_running_loop().run_in_executor(None, self._shutdown)
        self._fail(running)

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown
            pass

    async def cancel(self) -> None:
        """Asks every call in progress or queued to stop."""
        for job in list(self._running.values()):
            if self._queue:
                self._lib.qvplus_queue_cancel(self._queue, job.id)

    # ---- the fake transport's counters, over every handle ------------------

    async def fake_request_count(self) -> int:
        """Requests the fake transports of the client's handles received."""
        handles = [self._client] + self._clones
        return self._retired_requests + sum(h.fake_request_count() for h in handles)

    async def fake_last_request(self) -> Optional[JSONObject]:
        """The last request that the fake transport of the handle of the last call received."""
        if self._last is not None:
            return self._last.fake_last_request()
        return self._last_record if self._last_record is not None else self._client.fake_last_request()


def _operation(name: str) -> Callable[..., Any]:
    method = getattr(Client, name)

    async def call(self: AsyncClient, *args: Any, **kwargs: Any) -> Any:
        return await self._call(lambda handle: method(handle, *args, **kwargs), operation=(method, args, kwargs))
    return _like(call, method)


def _setting(name: str, retire: bool) -> Callable[..., Any]:
    method = getattr(Client, name)

    async def call(self: AsyncClient, *args: Any, **kwargs: Any) -> Any:
        value = await self._call(lambda handle: method(handle, *args, **kwargs), True, retire)
        if name == "fake_reset":  # the clones were let go with their counts
            self._retired_requests, self._last, self._last_record = 0, None, None
        return value
    return _like(call, method)


def _like(call: Callable[..., Any], method: Callable[..., Any]) -> Callable[..., Any]:
    call.__name__ = call.__qualname__ = method.__name__
    call.__doc__ = method.__doc__
    call.__signature__ = inspect.signature(method)  # type: ignore[attr-defined]
    return call


for _name in OPERATIONS:
    setattr(AsyncClient, _name, _operation(_name))
for _name in SETTINGS:
    setattr(AsyncClient, _name, _setting(_name, True))
for _name in READS:
    setattr(AsyncClient, _name, _setting(_name, False))
