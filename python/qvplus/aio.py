# SPDX-License-Identifier: MIT
"""The asyncio client: the methods of Client as coroutines, run on the
library's completion queue, whose descriptor the event loop watches, so that
the loop never waits for the network and calls run several at once."""
import asyncio
import ctypes
import functools
import inspect
import itertools
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple, TypeVar
from collections import deque

from . import _native
from ._aio_types import AsyncMethods
from .client import OPERATIONS, READS, SETTINGS, Client, JSONObject, PathArg, TransportArg
from .errors import ClientClosed, QvplusError, TransportError

OK = 0
T = TypeVar("T")


class _Job:
    """One call on the queue: what the worker runs, and what it gave. A
    direct job has no Python part on the worker: the worker calls the C
    function itself, and `finish` reads the handle on the loop's thread."""
    __slots__ = ("call", "client", "future", "exclusive", "retire", "key", "id", "ran", "value", "error", "finish",
                 "sent", "keep", "name", "started", "polled")

    def __init__(self, client: Client, future: "asyncio.Future[Any]", exclusive: bool, retire: bool, key: int,
                 job_id: int) -> None:
        self.call: Optional[Callable[[], Any]] = None
        self.client = client
        self.future = future
        self.exclusive = exclusive
        self.retire = retire
        self.key = key
        self.id = job_id
        self.ran = False
        self.value: Any = None
        self.error: Optional[BaseException] = None
        self.finish: Optional[Callable[[Client, int], Any]] = None
        self.sent = 0
        self.keep: Any = None  # the argument's C string, alive until the end
        self.name = ""         # a direct job's C function
        self.started = 0       # when it was submitted (time.perf_counter_ns)
        self.polled = False    # the loop polls for its end


# A direct job may end within microseconds (an answer of the fake transport
# or of a cache), while a loop asleep in its selector is woken tens of
# microseconds after the descriptor becomes readable. So for at most
# _POLL_NS after a direct job's submit the loop is kept from going to sleep
# there: a callback scheduled again and again keeps its ready list
# non-empty, so it polls its selector without waiting and runs every other
# ready callback, timer and descriptor meanwhile. After two polled jobs of
# one C function in a row that took more than _QUICK_NS from submit to take
# (a request over a network), its next _SKIP jobs are not polled for; the
# one after them is, and one more slow one starts the next _SKIP. So a
# function that waits for a network is polled for once in _SKIP + 1 jobs,
# and one that a busy machine slowed once (a thread that waited for a
# processor; a job not polled for counts the wake-ups in its time) is
# polled for again at its first quick job.
_QUICK_NS = 200_000
_POLL_NS = 50_000
_SKIP = 7

# The calls the queues' workers are to run, by key; the key is the job's
# argument and its user pointer.
_jobs: Dict[int, _Job] = {}
_clock = time.perf_counter_ns
_keys = itertools.count(1)


def _run_job(h: Optional[int], key: Optional[int]) -> int:
    """The job function of every AsyncClient: runs on a worker of the queue."""
    job = _jobs.get(key or 0)
    if job is None or job.call is None:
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
    the loop's thread: it records the one C call instead of making it. Its
    recorders are made once, one per function of the job function's shape;
    any other function of the library is not one (`_NotDirect`)."""

    def __init__(self) -> None:
        self.name: Optional[str] = None
        self.arg: Optional[bytes] = None
        self.finish: Optional[Callable[[int], Any]] = None
        for name in _DIRECT:
            setattr(self, name, self._recorder(name))

    def _recorder(self, name: str) -> Callable[[object, Optional[bytes]], int]:
        def record(h: object, arg: Optional[bytes]) -> int:
            if self.name is not None or not (arg is None or isinstance(arg, bytes)):
                raise _NotDirect(name)
            self.name, self.arg = name, arg
            return OK
        return record

    def __getattr__(self, name: str) -> Callable[..., int]:
        raise _NotDirect(name)


class _Stand(Client):
    """What an operation's Python side runs on in place of a handle's client:
    its library is the capture and its `_run` records the call's reading of
    the handle; every other attribute is read from the handle's client, which
    is not changed (other threads may use it)."""

    def __init__(self, capture: _Capture) -> None:
        # Client.__init__ is not called: the stand has no handle of its own.
        self._handle: Optional[Client] = None
        self._lib = capture  # type: ignore[assignment]

    def __getattr__(self, name: str) -> Any:
        return getattr(self._handle, name)

    def _run(self, invoke: Callable[[int], int], finish: Callable[[int], T]) -> T:
        capture: _Capture = self._lib  # type: ignore[assignment]
        invoke(0)
        if capture.name is None:
            raise _NotDirect()
        capture.finish = finish
        return capture  # type: ignore[return-value]  # what the method returns when it returns its call's value

    def __del__(self) -> None:
        pass  # the handle stays the client's


def _plan(stand: _Stand, handle: Client, method: Callable[..., Any], args: Tuple[Any, ...],
          kwargs: Dict[str, Any]) -> Optional[Tuple[str, Optional[bytes], Callable[[Client, int], Any]]]:
    """Runs the Python side of an operation on the loop's thread (its
    argument checks raise here), on `stand` for `handle`, recording its C
    call instead of making it: the function's name, its text argument and
    the method of Client that reads the handle after it; None when the
    operation is not one C call of the job function's shape read by such a
    method, and then nothing was called."""
    capture: _Capture = stand._lib  # type: ignore[assignment]
    capture.name = capture.arg = capture.finish = None
    stand._handle = handle
    try:
        if method(stand, *args, **kwargs) is not capture:
            return None
    except _NotDirect:
        return None
    finally:
        stand._handle = None
    finish = capture.finish
    capture.finish = None
    if capture.name is None or getattr(finish, "__self__", None) is not stand:
        return None
    return capture.name, capture.arg, finish.__func__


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
    the queue's descriptor (loop.add_reader). After the submit of an
    operation that is one C call, the loop is kept from sleeping in its
    selector for at most 50 us (it polls without waiting and runs its other
    callbacks meanwhile), for such a call may end within microseconds (an
    answer of the fake transport or of a cache); once two calls of one
    operation in a row took more than 0.2 ms (requests over a network), only
    one call in eight of it is polled for. Cancelling the task of a call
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
        self._stand = _Stand(_Capture())  # what operations' Python sides run on, one at a time
        self._submit_fn = self._lib.qvplus_queue_submit
        self._take_fn = self._lib.qvplus_queue_take
        # By C function: how many of its next jobs are not polled for; -1
        # after a slow polled job, whose next slow one starts a skip.
        self._skip: Dict[str, int] = {}
        self._polled = 0                  # polled jobs not yet taken
        self._poll_until = 0              # the loop polls until then (time.perf_counter_ns)
        self._polling = False             # self._poll is scheduled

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
            self._polled, self._polling = 0, False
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
        if self._line:
            self._pump()

    def _submit(self, handle: Client, exclusive: bool, retire: bool, call: Optional[Callable[[Client], Any]],
                operation: Optional[Tuple[Callable[..., Any], Tuple[Any, ...], Dict[str, Any]]]) -> _Job:
        """Submits a call on `handle`, which it holds: `call(handle)` on a
        worker, or an `operation` (Client's method, its arguments) that is
        one C call of the job function's shape as that C call, its Python
        side run here. A refusal lets the handle go and raises."""
        loop = self._loop
        h = handle._h
        if loop is None or not h or not self._queue:
            self._release(handle, exclusive)
            raise ClientClosed("the client is closed")
        try:
            direct = _plan(self._stand, handle, *operation) if operation is not None else None
        except BaseException:
            self._release(handle, exclusive)
            raise
        key = next(_keys)
        if direct is not None:
            name, arg, finish = direct
            fn = self._direct.get(name)
            if fn is None:
                fn = self._direct[name] = ctypes.cast(getattr(handle._lib, name), ctypes.c_void_p).value
            sent = handle._sent(h)
            started = _clock()
            # A bytes object passes as a pointer to its NUL-terminated text.
            # Nothing of the job is needed before its completion is taken,
            # here, after this returns: its record is made while it runs.
            job_id = self._submit_fn(self._queue, h, fn, arg, key)
            job = _Job(handle, loop.create_future(), exclusive, retire, key, job_id)
            job.finish, job.keep, job.sent, job.name, job.started = finish, arg, sent, name, started
            skip = self._skip.get(name, 0)
            if skip > 0:
                self._skip[name] = skip - 1 if skip > 1 else -1
            elif job_id:
                job.polled = True
                self._polled += 1
                self._poll_until = max(self._poll_until, started + _POLL_NS)
                if not self._polling:
                    self._polling = True
                    loop.call_soon(self._poll, loop)
        else:
            job = _Job(handle, loop.create_future(), exclusive, retire, key, 0)
            if call is not None:
                job.call = functools.partial(call, handle)
            else:
                assert operation is not None
                method, args, kwargs = operation
                job.call = functools.partial(method, handle, *args, **kwargs)
            _jobs[key] = job  # what the worker runs
            job.id = self._submit_fn(self._queue, h, _JOB_FN_ADDRESS, key, key)
            if not job.id:
                del _jobs[key]
        if not job.id:
            self._release(handle, exclusive)
            raise MemoryError("qvplus_queue_submit refused the call")
        self._running[key] = job
        return job

    def _cancelled(self, job: _Job) -> None:
        """The task awaiting `job` was cancelled: so is the job."""
        future = job.future
        if self._queue and (not future.done() or future.cancelled()):
            self._lib.qvplus_queue_cancel(self._queue, job.id)

    async def _call(self, call: Optional[Callable[[Client], Any]], exclusive: bool = False, retire: bool = False,
                    operation: Optional[Tuple[Callable[..., Any], Tuple[Any, ...], Dict[str, Any]]] = None) -> Any:
        """Runs call(handle) on a worker of the queue, on a free handle (the
        client's own one for an exclusive call), or the `operation` (see
        _submit), and waits for its end; a call with `retire` lets the
        clones go after it."""
        if self._closed:
            raise ClientClosed("the client is closed")
        self._attach()
        # A free handle at once when no call waits for one; else in line.
        free = None if exclusive or self._line or self._exclusive else self._free_handle()
        handle = free if free is not None else await self._handle(exclusive)
        job = self._submit(handle, exclusive, retire, call, operation)
        try:
            return await job.future
        except asyncio.CancelledError:
            self._cancelled(job)
            raise

    def _on_ready(self) -> None:
        """Takes every finished job: the event loop's reader of the descriptor."""
        take, ref, c, running = self._take_fn, self._completion_ref, self._completion, self._running
        while self._queue and take(self._queue, ref) == 1:
            job = running.pop(c.user or 0, None)
            if job is None:
                continue
            handle = job.client
            self._last = handle
            if job.finish is not None:
                if _clock() - job.started <= _QUICK_NS:
                    self._skip[job.name] = 0
                elif job.polled:
                    self._skip[job.name] = _SKIP if self._skip.get(job.name, 0) < 0 else -1
                if job.polled:
                    self._polled -= 1
                self._finish(job, c)
            else:
                _jobs.pop(job.key, None)
            self._release(handle, job.exclusive, job.retire)
            future = job.future
            if future.done():
                pass  # its task was cancelled
            elif not job.ran:
                future.set_exception(TransportError("cancelled"))
            elif job.error is not None:
                future.set_exception(job.error)
            else:
                future.set_result(job.value)
            if not running:
                # Every job submitted is in `running` until its completion
                # is taken: with none left there, none waits.
                break

    def _poll(self, loop: asyncio.AbstractEventLoop) -> None:
        """Keeps the loop from sleeping in its selector while a polled job
        runs, until the time of polling is over (see _POLL_NS)."""
        if loop is not self._loop:
            return  # the client moved to another loop, which polls on its own
        if self._polled and not self._closed and _clock() < self._poll_until:
            loop.call_soon(self._poll, loop)
        else:
            self._polling = False

    def _finish(self, job: _Job, c: _native.Completion) -> None:
        """Reads what a direct job left on its handle, now free, as the
        Client's method does after its C call."""
        client = job.client
        h = client._h
        if h is None or job.finish is None:
            return
        try:
            if c.rc == OK:
                job.value = job.finish(client, h)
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
        self._polled = 0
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
        # With a handle free and no call in line, the call is submitted
        # at once, from this coroutine; else it waits for a handle.
        if self._closed or self._loop is not asyncio.get_running_loop() or self._line or self._exclusive:
            return await self._call(None, operation=(method, args, kwargs))
        handle = self._free_handle()
        if handle is None:
            return await self._call(None, operation=(method, args, kwargs))
        job = self._submit(handle, False, False, None, (method, args, kwargs))
        try:
            return await job.future
        except asyncio.CancelledError:
            self._cancelled(job)
            raise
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
