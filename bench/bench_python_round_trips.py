#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Round trips of Client.detail_files against the C library's
qvplus_detail_files through the same libcurl transport, on a server on
127.0.0.1 that delays every answer by 50 ms (a user with the global index: the
progress records and the film question, sent together when the transport's
batch entry reaches the library, then the file index). The calls alternate,
one of each per pair; printed are the medians as multiples of the delay and
the median of the per-pair ratios Python / C.

    QVPLUS_LIBRARY=build/libvantrel-quendalplayer-plus-web-api-client.so.1 \\
    VANTREL_HTTP_LIBRARY=build/vantrel-http-transport/libvantrel-http-transport.so.1 \\
        python3 bench/bench_python_round_trips.py
"""
import http.server
import statistics
import sys
import threading
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
import qvplus  # noqa: E402
from qvplus import _native  # noqa: E402

DELAY_S = 0.05
PAIRS = 40
ROUTES = {
    "/api/KeyValue/StartsWith": b'[{"p5":1,"p6":2,"p7":60,"value":0.5}]',
    "/api/AAA/IsMovie": b"false",
    "/api/finder/getfiles": b'[{"key":"k1","fileName":"a.mkv","season":1,"episode":2,'
                            b'"entries":[{"isActive":true,"uri":"https://m.test/a"}]}]',
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args: object) -> None:
        pass

    def do_GET(self) -> None:
        time.sleep(DELAY_S)
        data = ROUTES.get(urllib.parse.urlsplit(self.path).path, b"")
        self.send_response(200 if data else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main() -> int:
    if not qvplus.curl_available():
        print("detail files round trips left out: the transport library has no libcurl transport")
        return 0
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    server = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    server.start()
    base = ("http://127.0.0.1:%d" % httpd.server_address[1]).encode()
    lib = _native.client()
    h = lib.qvplus_create()
    lib.qvplus_set_gcp_url(h, base)
    lib.qvplus_set_mfunc_url(h, base)
    lib.qvplus_set_http_backend(h, _native.curl_table())
    clock = time.perf_counter
    status = 0
    try:
        with qvplus.Client("curl", gcp_url=base.decode(), mfunc_url=base.decode()) as client:
            def c_call() -> float:
                t0 = clock()
                rc = lib.qvplus_detail_files(h, b"tt1", b"u1", 0, 1, -1, -1, None)
                if rc != 0:
                    raise RuntimeError("qvplus_detail_files: %s" % lib.qvplus_last_error(h).decode())
                return clock() - t0

            def py_call() -> float:
                t0 = clock()
                client.detail_files("tt1", "u1", 0, True)
                return clock() - t0

            c_call(), py_call()  # each side opens its connections before the clock starts
            c_s, py_s = [], []
            for _ in range(PAIRS):
                c_s.append(c_call())
                py_s.append(py_call())
    except Exception as e:  # noqa: BLE001 - reported, the exit status says it failed
        print(e, file=sys.stderr)
        status = 1
    finally:
        lib.qvplus_destroy(h)
        httpd.shutdown()
        httpd.server_close()
    if status == 0:
        print("detail files, answers delayed %d ms, median of %d pairs:" % (DELAY_S * 1000, PAIRS))
        print("ratio %.2f  C library / %d ms" % (statistics.median(c_s) / DELAY_S, DELAY_S * 1000))
        print("ratio %.2f  Client.detail_files / %d ms" % (statistics.median(py_s) / DELAY_S, DELAY_S * 1000))
        print("ratio %.2f  Client.detail_files / C library" % statistics.median(p / c for p, c in zip(py_s, c_s)))
    return status


if __name__ == "__main__":
    sys.exit(main())
