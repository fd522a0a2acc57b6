#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""AsyncClient against Client, in one run.

1. Cost: each round makes one Client.title call and one awaited
   AsyncClient.title call, one after the other, on the fake transport with a
   1 KB answer. Printed: the median of the per-round ratios.
2. Overlap: asyncio.gather of three calls on one AsyncClient against a local
   server that answers each after 0.5 s. Printed: the wall time.

    QVPLUS_LIBRARY=build/libvantrel-quendalplayer-plus-web-api-client.so.1 \
    VANTREL_HTTP_LIBRARY=build/vantrel-http-transport/libvantrel-http-transport.so.1 \
    python3 bench/bench_async.py
"""
import asyncio
import http.server
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import qvplus  # noqa: E402

BASE = "https://cat.test"
URL = BASE + "/title?id=tt1&format=json"


def answer_1k() -> str:
    items = ",".join('{"id":"tt%07d","title":"Card %d"}' % (i, i) for i in range(28))
    text = '{"ok":true,"id":"tt1","similar":[%s]}' % items
    return text + " " * max(0, 1024 - len(text))


async def cost(rounds: int) -> None:
    body = answer_1k()
    with qvplus.Client("fake", base_url=BASE) as c:
        c.fake_add_route("GET", URL, 200, body)
        async with qvplus.AsyncClient("fake", base_url=BASE) as ac:
            await ac.fake_add_route("GET", URL, 200, body)
            for _ in range(max(20, rounds // 20)):
                c.title("tt1")
                await ac.title("tt1")
            clock = time.perf_counter_ns
            sync_ns, async_ns = [], []
            for _ in range(rounds):
                t0 = clock()
                c.title("tt1")
                t1 = clock()
                await ac.title("tt1")
                t2 = clock()
                sync_ns.append(t1 - t0)
                async_ns.append(t2 - t1)
    print("1 KB answer (%d bytes, %d rounds): Client %.1f us, AsyncClient %.1f us per call" %
          (len(body), rounds, statistics.median(sync_ns) / 1000, statistics.median(async_ns) / 1000))
    print("ratio AsyncClient call / Client call            %6.2f" %
          statistics.median(a / s for a, s in zip(async_ns, sync_ns)))


class _Slow(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: object) -> None:
        pass

    def do_GET(self) -> None:
        time.sleep(0.5)
        data = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


async def overlap(base_url: str) -> float:
    async with qvplus.AsyncClient("curl", base_url=base_url, timeout_ms=10000) as ac:
        await ac.title("tt1")  # connection made before the clock starts
        started = time.monotonic()
        await asyncio.gather(ac.title("tt1"), ac.title("tt2"), ac.title("tt3"))
        return time.monotonic() - started


def main() -> None:
    print("python %s, library %s" % (sys.version.split()[0], qvplus.version()))
    asyncio.run(cost(5000))
    if not qvplus.curl_available():
        print("no libcurl transport: the overlap run is left out")
        return
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Slow)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        took = asyncio.run(overlap("http://127.0.0.1:%d" % httpd.server_address[1]))
    finally:
        httpd.shutdown()
        httpd.server_close()
    print("gather of three 0.5 s calls on one AsyncClient   %6.2f s" % took)


if __name__ == "__main__":
    main()
