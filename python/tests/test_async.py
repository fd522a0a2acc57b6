# SPDX-License-Identifier: MIT
"""AsyncClient: the methods of Client as coroutines on the completion queue,
several calls at once on clones of its handle; cancelling a task cancels its
job and leaves the client usable."""
import asyncio
import inspect
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import qvplus
from qvplus.client import OPERATIONS, READS, SETTINGS
from conftest import CAT, needs_curl
from servers import Server

STALL = "/title?id=tt9&format=json"
# tt1 is answered at once; tt9 (STALL) gets no answer while the server runs.
ROUTES = {"/title?id=tt1&format=json": (200, '{"ok":true,"title":"One"}')}
SLOW = {"/title?id=tt%d&format=json" % i: (200, '{"ok":true,"n":%d}' % i) for i in range(1, 4)}
PYTHON_DIR = Path(__file__).resolve().parent.parent


def stalling_server():
    """A server of ROUTES that leaves every request for STALL unanswered."""
    return Server(ROUTES, stall=(STALL,))


def curl_client(server, **kwargs):
    """An AsyncClient on the libcurl transport to `server`, with a time limit
    (30 s) far beyond what a test waits for."""
    return qvplus.AsyncClient("curl", base_url=server.base_url, timeout_ms=30000, **kwargs)


def test_coroutines_return_results_and_raise_errors():
    async def main():
        async with qvplus.AsyncClient("fake", base_url=CAT) as c:
            await c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True, "title": "One"})
            pages = await asyncio.gather(*(c.title("tt1") for _ in range(20)))
            text = await c.title("tt1", raw=True)
            with pytest.raises(qvplus.NotFound) as caught:
                await c.person("Nobody")
            assert caught.value.http_status == 404
            # The requests of every handle of the client are counted.
            assert await c.fake_request_count() == 22
            assert (await c.fake_last_request())["url"].startswith(CAT + "/person?")
            return pages, text, c

    pages, text, client = asyncio.run(main())
    assert pages == [{"ok": True, "title": "One"}] * 20
    assert text == '{"ok":true,"title":"One"}'
    assert client.closed

    async def after_close():
        with pytest.raises(qvplus.ClientClosed):
            await client.title("tt1")
    asyncio.run(after_close())


# An operation that is one C call goes to the worker as that call, its checks
# and its reading of the answer made on the loop's thread: what it raises,
# with each argument refused there or by the library, is what Client raises,
# and the handle it used serves the next call.
@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.title(7), TypeError, "imdb_id"),
    (lambda c: c.title("bad\0id"), ValueError, "NUL"),
    (lambda c: c.title("bad id"), qvplus.InvalidArgument, "invalid imdb_id"),
    (lambda c: c.title("tt2"), qvplus.NotFound, ""),
])
def test_an_operation_s_errors_are_those_of_client(call, error, text):
    async def main():
        async with qvplus.AsyncClient("fake", base_url=CAT, concurrency=1) as c:
            await c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True})
            with pytest.raises(error) as caught:
                await call(c)
            with pytest.raises(error) as sync_caught:
                call(c.client)
            assert text in str(caught.value)
            assert str(caught.value) == str(sync_caught.value)
            assert await c.title("tt1") == {"ok": True}
            assert await c.title("tt1", raw=True) == '{"ok":true}'
    asyncio.run(main())


def test_calls_run_on_the_queue_s_workers_not_on_the_loop_thread():
    threads = []

    async def main():
        async with qvplus.AsyncClient("fake") as c:
            await c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True})
            await c.set_base_url(CAT)
            await c._call(lambda handle: threads.append(threading.get_ident()))
            assert await c.title("tt1") == {"ok": True}
    asyncio.run(main())
    assert threads and threads[0] != threading.get_ident()


def test_settings_reach_every_handle_and_the_clones_are_independent():
    async def main():
        async with qvplus.AsyncClient("fake", base_url=CAT, concurrency=4) as c:
            for n in (1, 2):
                await c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True, "n": n})
                assert await asyncio.gather(*(c.title("tt1") for _ in range(8))) == [{"ok": True, "n": n}] * 8
            other = "https://other.test"
            await c.set_base_url(other)
            await c.fake_add_route("GET", other + "/title?id=tt1&format=json", body={"ok": True, "other": True})
            assert await asyncio.gather(*(c.title("tt1") for _ in range(8))) == [{"ok": True, "other": True}] * 8
            assert await c.fake_request_count() == 24
            await c.fake_reset()
            assert await c.fake_request_count() == 0
            with pytest.raises(qvplus.NotFound):
                await c.title("tt1")
            assert await c.fake_request_count() == 1
    asyncio.run(main())


@pytest.mark.parametrize("bad", [0, 65, True, 1.5])
def test_concurrency_is_checked(bad):
    with pytest.raises(ValueError):
        qvplus.AsyncClient("fake", concurrency=bad)


@needs_curl
@pytest.mark.parametrize("concurrency, bounds", [(4, (0.45, 1.2)), (1, (1.4, 30))])
def test_gather_on_one_client_runs_the_calls_at_once(concurrency, bounds):
    gaps = []

    async def ticker():
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    async def main(server):
        async with curl_client(server, concurrency=concurrency) as c:
            await c.title("tt1")  # the client's own handle used once, as before a page opens
            tick = asyncio.ensure_future(ticker())
            started = time.monotonic()
            pages = await asyncio.gather(c.title("tt1"), c.title("tt2"), c.title("tt3"))
            took = time.monotonic() - started
            tick.cancel()
            return pages, took

    with Server(SLOW, delay=0.5) as server:
        pages, took = asyncio.run(main(server))
    assert pages == [{"ok": True, "n": 1}, {"ok": True, "n": 2}, {"ok": True, "n": 3}]
    # Three answers of 0.5 s each: about 0.5 s together, 1.5 s one after another.
    assert bounds[0] <= took < bounds[1], took
    # The event loop went on meanwhile: no call waited in it for another.
    assert gaps and max(gaps) < 0.3, max(gaps)


@needs_curl
def test_the_loop_sleeps_while_a_call_waits_for_the_network():
    # The loop is kept awake only briefly after a submit, and not at all for
    # an operation whose last two calls were slow: it waits in its selector.
    selects = []

    async def main(server):
        loop = asyncio.get_running_loop()
        select = loop._selector.select

        def counted(timeout=None):
            selects.append(timeout)
            return select(timeout)
        loop._selector.select = counted
        async with curl_client(server, concurrency=1) as c:
            spent = []
            for n in (1, 2, 3):
                del selects[:]
                cpu = time.thread_time()
                assert await c.title("tt%d" % n) == {"ok": True, "n": n}
                spent.append((time.thread_time() - cpu, list(selects)))
            return spent

    with Server(SLOW, delay=0.3) as server:
        spent = asyncio.run(main(server))
    # 0.3 s of waiting each: the loop's thread used a small part of it.
    assert all(cpu < 0.1 for cpu, _ in spent), spent
    # The third call, known slow, was not polled for: the loop went to its
    # selector to wait (no time limit) at once, and once more to go on.
    third = spent[2][1]
    assert third[:1] == [None] and len(third) <= 3, third


@needs_curl
def test_calls_made_while_one_is_stalled_run_on_other_handles_without_holding_up_the_loop():
    async def main(server):
        async with curl_client(server) as c:
            stalled = asyncio.ensure_future(c.title("tt9"))
            while not server.requests:
                await asyncio.sleep(0.01)
            started = time.monotonic()
            pages = await asyncio.gather(*(c.title("tt1") for _ in range(3)))
            took = time.monotonic() - started
            stalled.cancel()
            with pytest.raises(asyncio.CancelledError):
                await stalled
            return pages, took

    with stalling_server() as server:
        pages, took = asyncio.run(main(server))
    assert pages == [{"ok": True, "title": "One"}] * 3
    assert took < 3


@needs_curl
def test_cancelling_a_stalled_request_raises_at_once_and_the_client_goes_on():
    async def main(server):
        async with curl_client(server) as c:
            task = asyncio.ensure_future(c.title("tt9"))
            while not server.requests:
                await asyncio.sleep(0.01)
            started = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            raised_after = time.monotonic() - started
            # Every handle is free again: the request was stopped, not abandoned.
            pages = await asyncio.wait_for(asyncio.gather(*(c.title("tt1") for _ in range(4))), 5)
            return raised_after, time.monotonic() - started, pages

    with stalling_server() as server:
        raised_after, next_done, pages = asyncio.run(main(server))
    assert raised_after < 0.3
    assert next_done < 3  # far below the 30 s the stalled request would take
    assert pages == [{"ok": True, "title": "One"}] * 4


@needs_curl
def test_cancelling_a_queued_call_means_it_never_runs():
    async def main(server):
        async with curl_client(server, concurrency=1) as c:
            first = asyncio.ensure_future(c.title("tt1"))
            queued = asyncio.ensure_future(c.title("tt9"))
            await asyncio.sleep(0)
            queued.cancel()
            assert await first == {"ok": True, "title": "One"}
            with pytest.raises(asyncio.CancelledError):
                await queued
            await asyncio.sleep(0.2)
            assert await c.title("tt1") == {"ok": True, "title": "One"}

    with stalling_server() as server:
        asyncio.run(main(server))
        assert ("GET", STALL) not in server.requests  # the cancelled call never started


@needs_curl
def test_closing_with_calls_in_flight_ends_them():
    async def main(server):
        c = curl_client(server)
        tasks = [asyncio.ensure_future(c.title("tt9")) for _ in range(6)]
        while len(server.requests) < 4:
            await asyncio.sleep(0.01)
        started = time.monotonic()
        await c.aclose()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        return results, time.monotonic() - started

    with stalling_server() as server:
        results, took = asyncio.run(main(server))
    assert all(isinstance(r, (qvplus.ClientClosed, qvplus.TransportError)) for r in results), results
    assert took < 5


def test_every_public_method_of_client_is_on_asyncclient_with_the_same_parameters():
    public = [name for name, member in vars(qvplus.Client).items()
              if not name.startswith("_") and inspect.isfunction(member)]
    assert set(OPERATIONS + SETTINGS + READS) <= set(public)
    for name in public:
        assert hasattr(qvplus.AsyncClient, name), name
        want = inspect.signature(getattr(qvplus.Client, name))
        got = inspect.signature(getattr(qvplus.AsyncClient, name))
        assert list(got.parameters.values()) == list(want.parameters.values()), name
        if name not in ("close", "resize_image_url"):
            assert inspect.iscoroutinefunction(getattr(qvplus.AsyncClient, name)), name


def test_the_declared_types_follow_client():
    done = subprocess.run([sys.executable, str(PYTHON_DIR / "gen_aio_types.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
