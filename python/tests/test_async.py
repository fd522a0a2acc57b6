# SPDX-License-Identifier: MIT
"""AsyncClient: the methods as coroutines in a worker thread; cancelling a
task stops its request and leaves the client usable."""
import asyncio
import threading
import time

import pytest

import qvplus
from conftest import CAT, needs_curl
from servers import Server

STALL = "/title?id=tt9&format=json"
# tt1 is answered at once; tt9 (STALL) gets no answer while the server runs.
ROUTES = {"/title?id=tt1&format=json": (200, '{"ok":true,"title":"One"}')}


def stalling_server():
    """A server of ROUTES that leaves every request for STALL unanswered."""
    return Server(ROUTES, stall=(STALL,))


def curl_client(server):
    """An AsyncClient on the libcurl transport to `server`, with a time limit
    (30 s) far beyond what a test waits for."""
    return qvplus.AsyncClient("curl", base_url=server.base_url, timeout_ms=30000)


def test_coroutines_return_results_and_raise_errors():
    async def main():
        async with qvplus.AsyncClient("fake", base_url=CAT) as c:
            await c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True, "title": "One"})
            pages = await asyncio.gather(*(c.title("tt1") for _ in range(20)))
            text = await c.title("tt1", raw=True)
            with pytest.raises(qvplus.NotFound) as caught:
                await c.person("Nobody")
            assert caught.value.http_status == 404
            assert await c.fake_request_count() == 22
            return pages, text, c

    pages, text, client = asyncio.run(main())
    assert pages == [{"ok": True, "title": "One"}] * 20
    assert text == '{"ok":true,"title":"One"}'
    assert client.closed

    async def after_close():
        with pytest.raises(qvplus.ClientClosed):
            await client.title("tt1")
    asyncio.run(after_close())


def test_calls_run_off_the_event_loop_thread():
    threads = []

    async def main():
        async with qvplus.AsyncClient("fake") as c:
            await c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True})
            await c.set_base_url(CAT)
            await c._call(lambda: threads.append(threading.get_ident()))
            await c.title("tt1")
    asyncio.run(main())
    assert threads and threads[0] != threading.get_ident()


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
            # The worker is free again: the request was stopped, not abandoned.
            page = await asyncio.wait_for(c.title("tt1"), 5)
            return raised_after, time.monotonic() - started, page

    with stalling_server() as server:
        raised_after, next_done, page = asyncio.run(main(server))
    assert raised_after < 0.3
    assert next_done < 3  # far below the 30 s the stalled request would take
    assert page == {"ok": True, "title": "One"}


@needs_curl
def test_cancelling_a_queued_call_leaves_the_running_one_alone():
    async def main(server):
        async with curl_client(server) as c:
            first = asyncio.ensure_future(c.title("tt1"))
            queued = asyncio.ensure_future(c.title("tt9"))
            await asyncio.sleep(0)
            queued.cancel()
            assert await first == {"ok": True, "title": "One"}
            with pytest.raises(asyncio.CancelledError):
                await queued
            await asyncio.sleep(0.2)

    with stalling_server() as server:
        asyncio.run(main(server))
        assert ("GET", STALL) not in server.requests  # the cancelled call never started
