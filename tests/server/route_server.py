#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A canned-answer HTTP server for tests.

It listens on 127.0.0.1 on a free port, answers the routes it was given,
records every request, and shuts itself down after `lifetime` seconds even if
its owner forgets to. Used by the Python tests (import RouteServer) and, from
the command line, to run a program against it:

    route_server.py --routes FILE --set NAME [--stdin TEXT] -- PROGRAM ARGS...

Each "{base_url}" in the arguments becomes the server's URL. The exit status
is the program's; it is 1 when the program succeeded but some route of the
set was never requested (so a program that quietly used no server fails).

Routes are those of `qvplus serve` and `qvplus --fake`: "method", "url" (its
path and query are matched; scheme and host are ignored) or "path", "status",
"headers" (an object), "body" (text, or any JSON value, sent as JSON) and
"delay_ms" (how long the answer takes; requests are served at once, each in
a thread of its own).
"""
import argparse
import http.server
import json
import subprocess
import sys
import threading
import time
import urllib.parse


def route_target(route):
    """The path and query a route answers: its "url" without scheme and host, or its "path"."""
    if "url" in route:
        parts = urllib.parse.urlsplit(route["url"])
        if parts.scheme and parts.netloc:
            return (parts.path or "/") + ("?" + parts.query if parts.query else "")
        return route["url"]
    return route["path"]


def route_body(route):
    """The body as bytes: text as it is, any other JSON value written as JSON."""
    body = route.get("body", "")
    if not isinstance(body, str):
        body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
    return body.encode("utf-8")


class RouteServer:
    """Routes: dicts with "method", "url" or "path" (path and query, exactly as
    sent), "status", optional "headers" (a dict) and "body" (text or JSON)."""

    def __init__(self, routes, lifetime=60.0):
        self.routes = list(routes)
        self._targets = [route_target(r) for r in self.routes]
        self.requests = []  # (method, path, headers dict, body bytes)
        self.lifetime = lifetime
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with server._lock:
                    server.requests.append((self.command, self.path, dict(self.headers), body))
                route = server._find(self.command, self.path)
                if route is None:
                    status, headers = 404, {"Content-Type": "application/json"}
                    data = json.dumps({"ok": False, "error": "no route for %s %s" % (self.command, self.path)},
                                      separators=(",", ":")).encode("utf-8")
                else:
                    status, headers, data = route.get("status", 200), route.get("headers", {}), route_body(route)
                    if route.get("delay_ms"):
                        time.sleep(route["delay_ms"] / 1000.0)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.base_url = "http://127.0.0.1:%d" % self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._timer = threading.Timer(lifetime, self._httpd.shutdown)
        self._timer.daemon = True

    def _find(self, method, path):
        for route, target in reversed(list(zip(self.routes, self._targets))):  # later routes shadow earlier ones
            if route["method"].upper() == method.upper() and target == path:
                return route
        return None

    def unused_routes(self):
        """(method, path) of every route that no request asked for."""
        asked = {(m.upper(), p) for m, p, _, _ in self.requests}
        return [(r["method"], t) for r, t in zip(self.routes, self._targets) if (r["method"].upper(), t) not in asked]

    def start(self):
        self._thread.start()
        self._timer.start()
        return self

    def stop(self):
        self._timer.cancel()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--routes", required=True, help="JSON file: {set name: [route, ...]}")
    parser.add_argument("--set", required=True, help="which set of routes to serve")
    parser.add_argument("--stdin", default="", help="text for the program's standard input")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program given")
    with open(args.routes, encoding="utf-8") as f:
        routes = json.load(f)[args.set]
    with RouteServer(routes, lifetime=args.timeout + 5) as server:
        command = [a.replace("{base_url}", server.base_url) for a in program]
        done = subprocess.run(command, input=args.stdin.encode("utf-8"), timeout=args.timeout)
        unused = server.unused_routes()
    if done.returncode != 0:
        return done.returncode
    if unused:
        for method, target in unused:
            print("route never requested: %s %s" % (method, target), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
