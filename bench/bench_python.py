#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python package's cost per title call, as ratios to the C library in
the same run: for a 50 KiB and a 2 MiB answer on the fake transport, each
round calls, one after the other, the C function qvplus_title straight
through ctypes (the library's own time), Client.title (result parsed),
Client.title(raw=True) (the JSON text) and json.loads of that text alone.
Printed: the medians of the per-round ratios, and the part of a parsed call
that is json.loads.

    QVPLUS_LIBRARY=build/libvantrel-quendalplayer-plus-web-api-client.so.1 python3 bench/bench_python.py
"""
import ctypes
import json
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import qvplus  # noqa: E402
from qvplus import _native  # noqa: E402

BASE = "https://cat.test"
URL = BASE + "/title?id=tt1&format=json"
IMG = "https://image.tmdb.test/t/p/original/"


def card(i: int) -> str:
    k = str(1000000 + i)
    return ('{"id":"tt%s","title":"Card title %s","year":%d,"rating":%d.5,"poster":"%sp%sx.jpg",'
            '"backdrop":"%sb%sx.jpg","genres":["Drama","Crime"]}' % (k, k, 1950 + i % 70, i % 10, IMG, k, IMG, k))


def title_answer(target: int) -> str:
    """A detail page of about `target` bytes: the title's pictures, a gallery,
    cast and as many similar titles as fill it."""
    head = ('{"ok":true,"id":"tt0133093","title":"The Title","year":1999,"poster":"%sposter.jpg",'
            '"backdrop":"%sbackdrop.jpg","overview":"%s","pictures":[%s],"cast":[%s],"similar":['
            % (IMG, IMG, "o" * 400, ",".join('"%sg%d.jpg"' % (IMG, i) for i in range(target // 5000)),
               ",".join('{"name":"Person %d","character":"Role %d","profile":"%sc%d.jpg"}' % (i, i, IMG, i)
                        for i in range(target // 3500))))
    cards = []
    size = len(head)
    while size < target:
        cards.append(card(len(cards)))
        size += len(cards[-1]) + 1
    return head + ",".join(cards) + "]}"


def run(label: str, answer: str, rounds: int) -> None:
    lib = _native.client()
    h = lib.qvplus_create()
    lib.qvplus_use_fake_http(h)
    lib.qvplus_set_base_url(h, BASE.encode())
    lib.qvplus_fake_add_route(h, b"GET", URL.encode(), 200, None, answer.encode())
    c_title = lib.qvplus_title
    arg = b"tt1"
    with qvplus.Client("fake", base_url=BASE) as client:
        client.fake_add_route("GET", URL, 200, answer)
        text = client.title("tt1", raw=True).encode()
        assert json.loads(text) == client.title("tt1")
        for _ in range(max(3, rounds // 20)):  # warm both sides
            c_title(h, arg)
            client.title("tt1")
        c_ns, parsed_ns, raw_ns, loads_ns = [], [], [], []
        clock = time.perf_counter_ns
        for _ in range(rounds):
            t0 = clock()
            rc = c_title(h, arg)
            t1 = clock()
            client.title("tt1")
            t2 = clock()
            client.title("tt1", raw=True)
            t3 = clock()
            json.loads(text)
            t4 = clock()
            assert rc == 0
            c_ns.append(t1 - t0)
            parsed_ns.append(t2 - t1)
            raw_ns.append(t3 - t2)
            loads_ns.append(t4 - t3)
    lib.qvplus_destroy(h)

    def ratio(side: list) -> float:
        return statistics.median(s / c for s, c in zip(side, c_ns))

    print("%s answer (%d bytes, %d rounds): C library %.1f us per call" %
          (label, len(answer), rounds, statistics.median(c_ns) / 1000))
    print("ratio python title, %-8s parsed / C library        %6.2f" % (label, ratio(parsed_ns)))
    print("ratio python title, %-8s raw=True / C library      %6.2f" % (label, ratio(raw_ns)))
    print("ratio python title, %-8s json.loads / parsed call  %6.2f" %
          (label, statistics.median(l / p for l, p in zip(loads_ns, parsed_ns))))


def main() -> None:
    print("python %s, library %s" % (sys.version.split()[0], qvplus.version()))
    run("50 KiB", title_answer(50 * 1024), 3000)
    run("2 MiB", title_answer(2 * 1024 * 1024), 150)


if __name__ == "__main__":
    main()
