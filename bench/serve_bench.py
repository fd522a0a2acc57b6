#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How `qvplus serve` holds up under a test suite's load, for one or two
builds of the tool side by side (each figure is taken from every tool in turn,
round after round, so that the machine's noise falls on all alike):

- kept-alive latency: the median time of requests 2 to 20 on one connection;
- stop: the time from SIGTERM to exit with an idle and with a trickling
  client, and from the answer to exit with --once;
- memory: the peak resident size (VmHWM) idle and after each flood (a
  256 MiB POST, 32 MiB of header lines, 600 ranges of a 64 KiB route);
- starvation: the time a new request takes to be answered while 16 or 1000
  idle connections and 64 trickling clients are open (3 s: no answer).

    python3 bench/serve_bench.py build/tools/qvplus/qvplus [OLD_TOOL] [--rounds N]

A tool path may be given as LIB_DIR:TOOL to run it with LD_LIBRARY_PATH=LIB_DIR.
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qvplus"))
from serve_client import connect, read_answer  # noqa: E402

ROUTES = [
    {"method": "GET", "url": "/small", "body": {"ok": True}},
    {"method": "GET", "url": "/big", "headers": {"Content-Type": "text/plain"}, "body": "x" * 65536},
    {"method": "POST", "url": "/upload", "body": {"ok": True}},
]


class Tool:
    def __init__(self, where, routes_path):
        lib, _, path = where.rpartition(":")
        self.path = path
        self.env = dict(os.environ)
        if lib:
            self.env["LD_LIBRARY_PATH"] = lib
        self.routes = routes_path

    def start(self, *extra):
        p = subprocess.Popen([self.path, "serve", self.routes, "--port", "0", *extra], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=self.env)
        line = p.stdout.readline().decode()
        port = int(line.rsplit(":", 1)[1])
        return p, port


def kept_alive_ms(tool):
    p, port = tool.start()
    try:
        s = connect(port)
        s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
        read_answer(s)
        times = []
        # A server that closes kept-alive connections is met with a new one;
        # the first request on it is not counted.
        while len(times) < 19:
            t = time.perf_counter()
            try:
                s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
                ok = read_answer(s)[0] == 200
            except OSError:
                ok = False
            if ok:
                times.append(time.perf_counter() - t)
            else:
                s.close()
                s = connect(port)
                s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
                read_answer(s)
        s.close()
        return statistics.median(times) * 1000
    finally:
        p.kill()
        p.wait()


def wait_exit(p, limit=10.0):
    t = time.perf_counter()
    try:
        p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return float("inf")
    return (time.perf_counter() - t) * 1000


def stop_ms(tool, client):
    p, port = tool.start()
    s = connect(port)
    stop = threading.Event()
    if client == "idle":
        s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
        read_answer(s)
    else:
        s.sendall(b"GET /small HTTP/1.1\r\n")

        def trickle():
            while not stop.wait(0.05):
                try:
                    s.sendall(b"X-A: b\r\n")
                except OSError:
                    return

        threading.Thread(target=trickle, daemon=True).start()
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    ms = wait_exit(p)
    stop.set()
    s.close()
    return ms


def once_ms(tool):
    p, port = tool.start("--once")
    s = connect(port)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    read_answer(s)
    ms = wait_exit(p)
    s.close()
    return ms


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def flood(port, kind):
    try:
        s = connect(port, timeout=20)
        if kind == "post":
            size = 256 << 20
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % size)
            block = b"y" * (1 << 20)
            for _ in range(256):
                s.sendall(block)
        elif kind == "headers":
            s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n")
            line = b"X-Filler: " + b"z" * 1000 + b"\r\n"
            block = line * 1024
            for _ in range(32):
                s.sendall(block)
            s.sendall(b"\r\n")
        else:
            ranges = ",".join("%d-%d" % (i * 100, i * 100 + 50) for i in range(600))
            s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\nRange: bytes=%s\r\nConnection: close\r\n\r\n" % ranges.encode())
        total = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        s.close()
        return total
    except OSError:
        return -1


def memory(tool):
    """Peak resident MiB: idle, and of a fresh server after each flood."""
    out = {}
    for kind in ("idle", "post", "headers", "ranges"):
        p, port = tool.start()
        try:
            s = connect(port)
            s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            read_answer(s)
            s.close()
            if kind != "idle":
                out[kind + " answer bytes"] = flood(port, kind)
            time.sleep(0.1)
            out[kind] = round(peak_mib(p.pid), 1)
        finally:
            p.kill()
            p.wait()
    return out


def starvation_ms(tool, idle, slow):
    p, port = tool.start()
    socks = []
    stop = threading.Event()
    try:
        for _ in range(idle):
            socks.append(connect(port))
        trickling = []
        for _ in range(slow):
            s = connect(port)
            s.sendall(b"GET /small HTTP/1.1\r\n")
            trickling.append(s)

        def trickle():
            while not stop.wait(0.2):
                for s in trickling:
                    try:
                        s.sendall(b"X-A: b\r\n")
                    except OSError:
                        pass

        threading.Thread(target=trickle, daemon=True).start()
        socks += trickling
        time.sleep(0.3)
        t = time.perf_counter()
        try:
            s = connect(port, timeout=3)
            s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            ok = read_answer(s)[0] == 200
            s.close()
        except OSError:
            ok = False
        ms = (time.perf_counter() - t) * 1000
        return ms if ok else float("inf")
    finally:
        stop.set()
        for s in socks:
            s.close()
        p.kill()
        p.wait()


def main():
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    with tempfile.TemporaryDirectory(prefix="qvplus-serve-bench-") as d:
        routes = os.path.join(d, "routes.json")
        with open(routes, "w") as f:
            json.dump(ROUTES, f)
        tools = [Tool(a, routes) for a in args]
        figures = {a: {} for a in args}
        for _ in range(rounds):
            for a, tool in zip(args, tools):
                f = figures[a]
                f.setdefault("kept-alive ms", []).append(kept_alive_ms(tool))
                f.setdefault("stop, idle client ms", []).append(stop_ms(tool, "idle"))
                f.setdefault("stop, trickling client ms", []).append(stop_ms(tool, "trickle"))
                f.setdefault("--once exit ms", []).append(once_ms(tool))
                f.setdefault("new request, 16 idle ms", []).append(starvation_ms(tool, 16, 0))
                f.setdefault("new request, 1000 idle + 64 slow ms", []).append(starvation_ms(tool, 1000, 64))
        for a, tool in zip(args, tools):
            figures[a]["memory MiB"] = memory(tool)
        for a in args:
            print(a)
            for k, v in figures[a].items():
                if isinstance(v, list):
                    print("  %-40s median %8.2f  (%s)" % (k, statistics.median(v), ", ".join("%.2f" % x for x in v)))
                else:
                    print("  %-40s %s" % (k, json.dumps(v)))


if __name__ == "__main__":
    main()
