# SPDX-License-Identifier: MIT
"""One client shared by threads: calls are made one at a time, close() from
another thread cancels the call in flight, waits for it and destroys the
handle, and every call after it raises ClientClosed."""
import threading
import time

import pytest

import qvplus
from conftest import CAT, needs_curl
from servers import Server

STALL = "/title?id=tt9&format=json"


def _hammer(client, results, stop):
    while not stop.is_set():
        try:
            page = client.title("tt1")
            assert page == {"ok": True, "title": "One"}  # never a torn or foreign result
            results.append("ok")
        except qvplus.ClientClosed:
            results.append("closed")
            return
        except qvplus.TransportError as e:  # the call close() found in flight
            results.append("cancelled" if e.message == "cancelled" else e)
        except BaseException as e:  # anything else is a fault: keep it for the assertion
            results.append(e)
            return


def test_eight_threads_share_one_client_and_close_races_them(fake):
    fake.fake_add_route("GET", CAT + "/title?id=tt2&format=json", 404, "")
    results, stop = [], threading.Event()
    threads = [threading.Thread(target=_hammer, args=(fake, results, stop)) for _ in range(8)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 10
    while results.count("ok") < 400 and time.monotonic() < deadline:
        time.sleep(0.005)
    fake.close()
    for t in threads:
        t.join(10)
    stop.set()
    assert not any(t.is_alive() for t in threads)
    faults = [r for r in results if r not in ("ok", "closed", "cancelled")]
    assert faults == []
    assert results.count("closed") == 8 and results.count("ok") >= 400 and results.count("cancelled") <= 1
    with pytest.raises(qvplus.ClientClosed, match="closed"):
        fake.title("tt1")
    assert fake.closed and fake.last_error == ""


def test_interleaved_calls_keep_their_own_results_and_errors(fake):
    fake.fake_add_route("GET", CAT + "/title?id=tt2&format=json", 404, "")
    errors = []

    def worker(n):
        for _ in range(200):
            if n % 2:
                if fake.title("tt1")["title"] != "One":
                    errors.append("wrong result")
            else:
                try:
                    fake.title("tt2")
                    errors.append("no error")
                except qvplus.NotFound as e:
                    if e.http_status != 404:
                        errors.append(e.http_status)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert fake.fake_request_count() == 1600


@needs_curl
def test_close_cancels_stalled_calls_of_eight_threads():
    outcomes = []
    with Server({}, stall=(STALL,)) as server:
        client = qvplus.Client("curl", base_url=server.base_url, timeout_ms=30000)

        def call():
            try:
                client.title("tt9")
                outcomes.append("answered")
            except qvplus.TransportError as e:
                outcomes.append(e.message)
            except qvplus.ClientClosed:
                outcomes.append("closed")

        threads = [threading.Thread(target=call) for _ in range(8)]
        for t in threads:
            t.start()
        while not server.requests:
            time.sleep(0.01)
        started = time.monotonic()
        client.close()
        took = time.monotonic() - started
        for t in threads:
            t.join(10)
    assert not any(t.is_alive() for t in threads)
    # One call was in flight and ends cancelled; the seven waiting ones never start.
    assert sorted(outcomes) == ["cancelled"] + ["closed"] * 7
    assert took < 5  # far below the 30 s time-out the stalled request would wait for


@needs_curl
def test_cancel_stops_the_call_in_flight_and_the_client_goes_on():
    with Server({"/title?id=tt1&format=json": (200, '{"ok":true,"title":"One"}')}, stall=(STALL,)) as server, \
            qvplus.Client("curl", base_url=server.base_url, timeout_ms=30000) as client:
        client.cancel()  # nothing in flight: nothing happens
        caught = []

        def call():
            try:
                client.title("tt9")
            except qvplus.TransportError as e:
                caught.append(e)

        t = threading.Thread(target=call)
        t.start()
        while not server.requests:
            time.sleep(0.01)
        client.cancel()
        t.join(5)
        assert not t.is_alive()
        assert caught and caught[0].message == "cancelled" and caught[0].http_status == 0
        assert client.last_transport_error == 7  # VANTREL_HTTP_E_CANCELLED
        assert client.title("tt1")["title"] == "One"



@needs_curl
def test_a_cancel_that_comes_before_the_call_enters_the_library_still_stops_it():
    # Cancelled as soon as it is marked in flight, the call may not have
    # reached the library yet, where a cancel would find nothing to stop.
    with Server({}, stall=(STALL,)) as server, \
            qvplus.Client("curl", base_url=server.base_url, timeout_ms=30000) as client:
        for _ in range(5):
            caught = []
            t = threading.Thread(target=lambda: caught.append(pytest.raises(qvplus.TransportError,
                                                                            client.title, "tt9")))
            t.start()
            while client._inflight is None:
                pass
            client.cancel()
            t.join(5)
            assert not t.is_alive()
            assert caught[0].value.message == "cancelled"
