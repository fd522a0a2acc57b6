# SPDX-License-Identifier: MIT
"""Clients across a fork: a child forked while another thread's call runs
never blocks on a lock that thread held; the client of that call says in the
child that it cannot be used there, every other client works, and the parent
goes on undisturbed."""
import json
import os
import signal
import threading
import time
import warnings

import pytest

import qvplus
from conftest import CAT, needs_curl
from servers import Server

STALL = "/title?id=tt9&format=json"
TITLE = "/title?id=tt1&format=json"


def in_child(body, limit=10.0):
    """Forks; the child runs `body()` and sends back what it returns (JSON),
    or the text of the exception it raised. Returns that, or fails when the
    child is not done within `limit` seconds (it is then killed)."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:  # the child: never returns into the test runner
        os.close(read)
        try:
            out = {"value": body()}
        except BaseException as e:  # reported to the parent
            out = {"error": "%s: %s" % (type(e).__name__, e)}
        try:
            os.write(write, json.dumps(out).encode())
        finally:
            os._exit(0)
    os.close(write)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read)
        pytest.fail("the child process was still running after %.0f s" % limit)
    with os.fdopen(read, "rb") as pipe:
        text = pipe.read()
    assert text, "the child process ended without a word"
    return json.loads(text)


def stalled_call(server, client):
    """Starts client.title("tt9"), which `server` never answers, in another
    thread, and waits until it reached the server. Returns the thread and
    the list that gets its outcome (a result or an exception)."""
    outcome = []

    def call():
        try:
            outcome.append(client.title("tt9"))
        except qvplus.QvplusError as e:
            outcome.append(e)

    count = len(server.requests)
    thread = threading.Thread(target=call)
    thread.start()
    deadline = time.monotonic() + 10
    while len(server.requests) == count and time.monotonic() < deadline:
        time.sleep(0.005)
    assert len(server.requests) > count, "the call never reached the server"
    return thread, outcome


@pytest.fixture
def stalled():
    """A server that never answers STALL, and a client whose call on it runs
    in another thread; the call is ended (and the thread joined) after the test."""
    with Server({TITLE: (200, '{"ok":true,"title":"Served"}')}, stall=(STALL,)) as server:
        client = qvplus.Client("curl", base_url=server.base_url, timeout_ms=20000)
        thread, outcome = stalled_call(server, client)
        yield server, client, outcome
        client.close()  # cancels the stalled call
        thread.join(10)
        assert not thread.is_alive()


@needs_curl
def test_a_child_forked_during_a_call_is_told_and_its_other_clients_work(stalled):
    server, busy, outcome = stalled
    with qvplus.Client("fake", base_url=CAT) as idle:
        idle.fake_add_route("GET", CAT + TITLE, body={"ok": True, "title": "Fake"})

        def child():
            seen = {}
            for name, call in (("busy", lambda: busy.title("tt1")), ("busy_status", lambda: busy.last_error)):
                try:
                    seen[name] = ["ok", call()]
                except qvplus.QvplusError as e:
                    seen[name] = [type(e).__name__, e.message]
            seen["busy_closed"] = busy.closed
            busy.close()  # returns at once, touching nothing
            seen["idle"] = idle.title("tt1")["title"]
            with qvplus.Client("fake", base_url=CAT) as fresh:
                fresh.fake_add_route("GET", CAT + TITLE, body={"ok": True, "title": "New"})
                seen["fresh"] = fresh.title("tt1")["title"]
            return seen

        seen = in_child(child)["value"]
    assert seen["busy"][0] == "ClientClosed" and "forked while another thread's call" in seen["busy"][1]
    assert seen["busy_status"] == ["ok", ""]
    assert seen["busy_closed"] is True
    assert (seen["idle"], seen["fresh"]) == ("Fake", "New")
    # The parent is not disturbed: its call is still running, and the client
    # takes a cancel and the next call as before.
    assert outcome == [] and not busy.closed
    busy.cancel()
    deadline = time.monotonic() + 10
    while not outcome and time.monotonic() < deadline:
        time.sleep(0.005)
    assert len(outcome) == 1 and isinstance(outcome[0], qvplus.TransportError)
    assert busy.title("tt1") == {"ok": True, "title": "Served"}


@needs_curl
def test_a_child_closes_what_a_fork_caught_in_a_call_and_makes_new_ones(stalled):
    # A transport of its own, in use by the call the fork caught: in the
    # child, closing that client and transport returns at once, and a new
    # transport and client work.
    server, _, _ = stalled
    transport = qvplus.CurlTransport()
    client = qvplus.Client(transport, base_url=server.base_url, timeout_ms=20000)
    thread, outcome = stalled_call(server, client)

    def child():
        client.close()
        transport.close()
        with qvplus.Client(qvplus.CurlTransport(), base_url=server.base_url, timeout_ms=5000) as other:
            return [client.closed, other.title("tt1")["title"]]

    try:
        assert in_child(child)["value"] == [True, "Served"]
    finally:
        client.close()
        thread.join(10)
    assert not thread.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], qvplus.TransportError)
    transport.close()
    assert transport._table is None  # released in the parent with its last client


def test_a_client_idle_at_the_fork_works_in_the_child_even_while_a_thread_waits_for_it(fake):
    # One thread holds the client's lock (a long call), another waits for it:
    # the child gets neither, and its calls go through.
    entered, leave = threading.Event(), threading.Event()
    fake.fake_add_route("GET", CAT + "/title?id=tt2&format=json", body={"ok": True, "title": "Two"})

    def hold():
        with fake._lock:
            entered.set()
            leave.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    assert entered.wait(10)
    waiter = threading.Thread(target=lambda: fake.title("tt2"))
    waiter.start()
    try:
        assert in_child(lambda: [fake.title("tt1")["title"], fake.title("tt2")["title"]])["value"] == ["One", "Two"]
    finally:
        leave.set()
        holder.join(10)
        waiter.join(10)
    assert fake.title("tt1")["title"] == "One"
