# SPDX-License-Identifier: MIT
"""`qvplus serve` as a test suite and a hostile client meet it: the port,
kept-alive speed and a load, stopping, idle and slow clients, HTTP/1.1 as
clients speak it, limits and memory, log lines, route file checks, and the
per-route timing and faults.

    QVPLUS_TOOL=build/tools/qvplus/qvplus python3 -m pytest tools/qvplus/test_serve.py
"""
import json
import select
import os
import re
import shutil
import signal
import statistics
import subprocess
import threading
import time

import pytest

from serve_client import connect, read_answer

TOOL = os.environ.get("QVPLUS_TOOL", "qvplus")

ROUTES = [
    {"method": "GET", "url": "/small", "body": {"ok": True}},
    {"method": "GET", "url": "https://cat.test/account?format=json", "body": {"account": 1}},
    {"method": "GET", "url": "/big", "headers": {"Content-Type": "text/plain"}, "body": "b" * 65536},
    {"method": "POST", "url": "/upload", "status": 201, "body": {"ok": True}},
    {"method": "GET", "url": "/slow", "delay_ms": 400, "body": "late"},
    {"method": "GET", "url": "/drip", "drip_ms": 60, "body": "0123456789abcdef"},
    {"method": "GET", "url": "/mid", "close": "mid_body", "body": "0123456789abcdef"},
    {"method": "GET", "url": "/gone", "close": "before_answer"},
    {"method": "GET", "url": "/flaky", "fail_first": 2, "body": "fine"},
]


class Served:
    """A `qvplus serve` child on a free port; stop() ends it and returns its log."""

    def __init__(self, routes_path, *extra):
        self.proc = subprocess.Popen([TOOL, "serve", str(routes_path), "--port", "0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"listening on http://127\.0\.0\.1:(\d+)$", line.strip())
        assert m, line + self.proc.stderr.read().decode()
        self.port = int(m.group(1))
        self.log = b""
        # The log is read all along, so that a busy server never waits on a full pipe.
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            self.log += line

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits: the seconds it took to exit."""
        t = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        took = time.monotonic() - t
        self._reader.join(timeout=5)
        return took

    def peak_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise AssertionError("no VmHWM")


@pytest.fixture
def routes_file(tmp_path):
    path = tmp_path / "routes.json"
    path.write_text(json.dumps(ROUTES))
    return path


@pytest.fixture
def server(routes_file):
    s = Served(routes_file)
    yield s
    s.stop()


def get(port, target, extra=b""):
    s = connect(port)
    try:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + b"\r\n")
        return read_answer(s)
    finally:
        s.close()


def until_eof(s):
    """Everything up to the server's close."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


# ---- The port -------------------------------------------------------------------------

def test_a_port_in_use_is_refused(server, routes_file):
    r = subprocess.run([TOOL, "serve", str(routes_file), "--port", str(server.port)], capture_output=True,
                       timeout=10)
    assert r.returncode == 11, r
    assert r.stdout == b""
    assert f"cannot listen on 127.0.0.1:{server.port}: address in use".encode() in r.stderr
    # The first server still answers every request.
    for _ in range(5):
        assert get(server.port, b"/small")[0] == 200


# ---- Speed and load -----------------------------------------------------------------------

def test_kept_alive_requests_answer_at_once_without_a_limit(server):
    s = connect(server.port)
    times = []
    for _ in range(200):
        t = time.perf_counter()
        s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
        status, _, body = read_answer(s)
        times.append(time.perf_counter() - t)
        assert (status, body) == (200, b'{"ok":true}')
    s.close()
    # A delayed ACK makes 40 ms; the real figure is far below 1 ms.
    assert statistics.median(times[1:]) < 0.02, statistics.median(times[1:])


@pytest.mark.skipif(shutil.which("ab") is None, reason="needs ab (apache2-utils)")
def test_ten_thousand_requests_at_fifty_at_once(server):
    r = subprocess.run(["ab", "-k", "-q", "-n", "10000", "-c", "50", f"http://127.0.0.1:{server.port}/big"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert re.search(r"Complete requests:\s+10000\b", out), out
    assert re.search(r"Failed requests:\s+0\b", out), out
    assert "Non-2xx" not in out, out
    assert re.search(r"Keep-Alive requests:\s+10000\b", out), out
    assert re.search(r"HTML transferred:\s+655360000 bytes", out), out


# ---- Stopping -------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("client", ["idle", "trickling", "dripping"])
def test_a_signal_stops_it_whatever_clients_do(routes_file, sig, client):
    s = Served(routes_file)
    c = connect(s.port)
    stop = threading.Event()
    if client == "idle":
        c.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_answer(c)[0] == 200
    elif client == "dripping":
        c.sendall(b"GET /drip HTTP/1.1\r\nHost: x\r\n\r\n")
        c.recv(100)
    else:
        c.sendall(b"GET /small HTTP/1.1\r\n")

        def trickle():
            while not stop.wait(0.05):
                try:
                    c.sendall(b"X-A: b\r\n")
                except OSError:
                    return

        threading.Thread(target=trickle, daemon=True).start()
    time.sleep(0.2)
    took = s.stop(sig)
    stop.set()
    c.close()
    assert s.proc.returncode == 0
    assert took < 1.0, took  # the old server took 4.7 s or never stopped
    assert b"qvplus serve: stopped" in s.log


def test_once_exits_after_its_answer_on_a_kept_alive_connection(routes_file):
    s = Served(routes_file, "--once")
    c = connect(s.port)
    c.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_answer(c)[0] == 200
    t = time.monotonic()
    s.proc.wait(timeout=10)
    assert time.monotonic() - t < 1.0
    assert s.proc.returncode == 0
    c.close()
    s.stop()


# ---- Idle and slow clients ------------------------------------------------------------------

def test_idle_and_trickling_clients_hold_no_worker(server):
    idle = [connect(server.port) for _ in range(1000)]
    slow = []
    for _ in range(64):
        c = connect(server.port)
        c.sendall(b"GET /small HTTP/1.1\r\n")
        slow.append(c)
    for c in slow:
        c.sendall(b"X-A: b\r\n")
    try:
        t = time.monotonic()
        status, _, _ = get(server.port, b"/small")
        took = time.monotonic() - t
        assert status == 200
        assert took < 1.0, took  # the old server gave no answer in 3 s
    finally:
        for c in idle + slow:
            c.close()


def test_a_late_request_head_and_a_silent_connection_are_closed(routes_file):
    s = Served(routes_file, "--header-timeout", "1", "--idle-timeout", "1")
    try:
        trickling, silent = connect(s.port, timeout=8), connect(s.port, timeout=8)
        trickling.sendall(b"GET /small HTTP/1.1\r\n")
        t = time.monotonic()
        closed = None
        while time.monotonic() - t < 6:
            try:
                trickling.sendall(b"X-A: b\r\n")
            except OSError:
                closed = time.monotonic() - t
                break
            time.sleep(0.1)
        assert closed is not None and closed < 4, closed
        t = time.monotonic()
        assert until_eof(silent) == b""
        assert time.monotonic() - t < 4
        # A kept-alive connection that speaks is kept past both.
        c = connect(s.port)
        for _ in range(3):
            c.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_answer(c)[0] == 200
            time.sleep(0.5)
        c.close()
    finally:
        s.stop()


# ---- HTTP/1.1 as clients speak it -------------------------------------------------------

def test_pipelined_requests_are_answered_in_order(server):
    c = connect(server.port)
    c.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n"
              b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
              b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
              b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = until_eof(c)
    c.close()
    statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", data)
    assert statuses == [b"200", b"404", b"201", b"200"], data[:400]
    assert data.endswith(b"b" * 65536)


def test_an_absolute_form_target_matches_by_path_and_query(server):
    status, _, body = get(server.port, b"http://127.0.0.1:%d/account?format=json" % server.port)
    assert (status, body) == (200, b'{"account":1}')
    assert get(server.port, b"/account?format=json")[0] == 200
    assert get(server.port, b"/account?format=xml")[0] == 404


def flood(port, head, block, count, tail=b""):
    """Sends `head`, then `block` `count` times and `tail`, as a client that
    stops sending once an answer comes; the status of that answer."""
    c = connect(port, timeout=20)
    try:
        c.sendall(head)
        for _ in range(count):
            if select.select([c], [], [], 0)[0]:
                break
            c.sendall(block)
        else:
            c.sendall(tail)
        return read_answer(c)[0]
    except OSError:
        return -1
    finally:
        c.close()


# ---- Limits -----------------------------------------------------------------------------

def test_limits_and_memory_under_floods(server):
    idle = server.peak_mib()
    # A body over --max-body: 413, and the body is not kept.
    assert flood(server.port, b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (256 << 20),
                 b"y" * (1 << 20), 256) == 413
    # A chunked body that grows over the limit: 413 as well.
    assert flood(server.port, b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                 b"40000\r\n" + b"z" * 0x40000 + b"\r\n", 8, b"0\r\n\r\n") == 413
    # A body under the limit is taken.
    c = connect(server.port)
    c.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"u" * 1000)
    assert read_answer(c)[0] == 201
    c.close()
    # Heads over 64 KiB: 431, just over the limit and far over it (32 MiB).
    lines = (b"X-Filler: " + b"f" * 1000 + b"\r\n") * 16
    for count in (5, 2048):
        assert flood(server.port, b"GET /small HTTP/1.1\r\nHost: x\r\n", lines, count, b"\r\n") == 431, count
    # Just under it: answered.
    assert flood(server.port, b"GET /small HTTP/1.1\r\nHost: x\r\n", lines, 3, b"\r\n") == 200
    # 600 ranges: the route answers whole, once.
    ranges = ",".join("%d-%d" % (i * 100, i * 100 + 50) for i in range(600)).encode()
    status, headers, body = get(server.port, b"/big", b"Range: bytes=" + ranges + b"\r\n")
    assert (status, len(body)) == (200, 65536)
    assert "content-range" not in headers
    if not os.environ.get("QVPLUS_SANITIZED"):
        assert server.peak_mib() - idle < 32, (idle, server.peak_mib())


# ---- Log lines -----------------------------------------------------------------------------

def test_log_lines_escape_control_bytes_and_hide_credentials(routes_file):
    s = Served(routes_file)
    get(s.port, b"/x\x1b[2J\x07\x08\x0b\x0c\x7f\xff\xc3\xa9?token=SECRET1&q=1")
    get(s.port, b"http://user:SECRET2@127.0.0.1/small")
    s.stop()
    log = s.log
    assert b"\x1b" not in log and b"\x07" not in log and b"\x7f" not in log and b"\xff" not in log
    assert b"/x\\x1b[2J\\x07\\x08\\x0b\\x0c\\x7f\\xff\xc3\xa9?token=<redacted>&q=1 -> 404" in log, log
    assert b"SECRET" not in log, log
    assert b"http://<redacted>@127.0.0.1/small -> 200" in log, log


# ---- Route files ------------------------------------------------------------------------

@pytest.mark.parametrize("routes, message", [
    ([{"method": "GET", "url": "/a"}, {"method": "GET", "url": "/b", "status": 4294967496}],
     'route 1: "status": must be a whole number from 100 to 599'),
    ([{"method": "GET", "url": "/a", "status": 99}], 'route 0: "status"'),
    ([{"method": "GET", "url": "/a", "status": "200"}], 'route 0: "status"'),
    ([{"method": "GET", "url": "/a", "headers": {"X-A": "1\r\nSet-Cookie: x"}}],
     'route 0: "headers": "X-A": the value must have no CR, LF or NUL'),
    ([{"method": "GET", "url": "/a", "headers": {"X\nB": "1"}}], 'route 0: "headers": the name'),
    ([{"method": "GET", "url": "/a", "headers": {"Transfer-Encoding": "chunked"}}],
     'route 0: "headers": "Transfer-Encoding" is set by the server itself'),
    ([{"method": "GET", "url": "/a", "headers": "content-length: 3"}], 'route 0: "headers": "content-length" is set by the server'),
    ([{"method": "GET", "url": "/a", "headers": {"Connection": "close"}}], 'route 0: "headers": "Connection" is set by the server'),
    ([{"method": "GET", "url": "/a", "bdoy": "x"}], 'route 0: unknown member "bdoy"'),
    ([{"method": "GET", "url": "/a", "close": "later"}], 'route 0: "close"'),
    ([{"method": "GET", "url": "/a", "delay_ms": -1}], 'route 0: "delay_ms"'),
    ({"first": [{"method": "GET", "url": "/a"}], "second": [{"url": "/b"}]},
     'route 0 of the set "second": "method"'),
    ([{"method": "GET", "url": "a"}], 'route 0: "url": must be a whole URL'),
])
def test_route_files_are_checked_before_listening(tmp_path, routes, message):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(routes))
    r = subprocess.run([TOOL, "serve", str(path), "--port", "0"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 64, r
    assert r.stdout == ""  # it never listened
    assert f"{path}: {message}" in r.stderr, r.stderr


# ---- Per-route timing and faults ----------------------------------------------------------

def test_delay_drip_close_and_fail_first(server):
    t = time.monotonic()
    assert get(server.port, b"/slow")[2] == b"late"
    assert time.monotonic() - t >= 0.35
    # Other clients are answered while one waits.
    c = connect(server.port)
    c.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")
    t = time.monotonic()
    assert get(server.port, b"/small")[0] == 200
    assert time.monotonic() - t < 0.3
    assert read_answer(c)[2] == b"late"
    c.close()

    # The drip: the body in parts, 60 ms apart.
    c = connect(server.port)
    c.sendall(b"GET /drip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    t = time.monotonic()
    data = until_eof(c)
    c.close()
    assert data.endswith(b"\r\n\r\n0123456789abcdef")
    assert time.monotonic() - t >= 0.3

    # mid_body: the full length is announced and half the body comes.
    c = connect(server.port)
    c.sendall(b"GET /mid HTTP/1.1\r\nHost: x\r\n\r\n")
    data = until_eof(c)
    c.close()
    assert b"Content-Length: 16\r\n" in data and data.endswith(b"\r\n\r\n01234567"), data

    # before_answer: the request is read, the connection closes without a byte.
    c = connect(server.port)
    c.sendall(b"GET /gone HTTP/1.1\r\nHost: x\r\n\r\n")
    assert until_eof(c) == b""
    c.close()

    assert [get(server.port, b"/flaky")[0] for _ in range(3)] == [503, 503, 200]
    # The server is still well.
    assert get(server.port, b"/small")[0] == 200
