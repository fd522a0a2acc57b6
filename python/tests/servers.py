# SPDX-License-Identifier: MIT
"""Small servers for the tests, on 127.0.0.1 and a free port: canned answers
over HTTP or HTTPS, paths that stall (never answer until the server stops),
and a test CA made with the openssl command."""
import http.server
import shutil
import ssl
import subprocess
import threading
import urllib.parse
from pathlib import Path
from typing import Dict, List, Optional, Tuple


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: object) -> None:
        pass

    def answer(self, status: int, body: str, headers: Optional[Dict[str, str]] = None) -> None:
        """A JSON answer with its length."""
        data = body.encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class _Served:
    """An HTTP server on 127.0.0.1 and a free port, served by a thread from
    __enter__ on; it stops on __exit__, or after `lifetime` seconds at the latest."""

    stopping: threading.Event

    def _serve(self, handler: type, lifetime: float, tls: Optional[ssl.SSLContext] = None) -> None:
        self.stopping = threading.Event()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        if tls is not None:
            self._httpd.socket = tls.wrap_socket(self._httpd.socket, server_side=True)
        scheme = "https" if tls is not None else "http"
        self.port = self._httpd.server_address[1]
        self.base_url = "%s://127.0.0.1:%d" % (scheme, self.port)
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True

    def __enter__(self) -> "_Served":
        self._thread.start()
        self._timer.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def stop(self) -> None:
        self._timer.cancel()
        self.stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()


class Server(_Served):
    """Answers GETs of `routes` {path: (status, body)}, each after `delay`
    seconds; a path in `stall` is held open without an answer. Stops after
    `lifetime` seconds at the latest."""

    def __init__(self, routes: Dict[str, Tuple[int, str]], stall: Tuple[str, ...] = (),
                 tls: Optional[ssl.SSLContext] = None, lifetime: float = 60.0, headers: Optional[Dict[str, str]] = None,
                 delay: float = 0.0):
        self.routes = routes
        self.requests: List[Tuple[str, str]] = []
        server = self

        class Handler(_Handler):
            def do_GET(self) -> None:
                server.requests.append((self.command, self.path))
                if self.path in stall:
                    server.stopping.wait(lifetime)
                    return
                if delay:
                    server.stopping.wait(delay)
                status, body = server.routes.get(self.path, (404, "no route"))
                self.answer(status, body, headers)

        self._serve(Handler, lifetime, tls)


class FlightServer(_Served):
    """Answers GETs by path, the query ignored, from `routes` {path: body};
    counts the requests and the most that were in flight at once. A path in
    `together` waits (at most `wait` seconds) until as many requests as
    `together` names are in flight, so that requests sent together all see
    each other and requests sent one after the other do not."""

    def __init__(self, routes: Dict[str, str], together: Tuple[str, ...] = (), wait: float = 2.0,
                 lifetime: float = 60.0):
        self.requests = 0
        self.most = 0
        self._inflight = 0
        self._changed = threading.Condition()
        server = self

        class Handler(_Handler):
            def do_GET(self) -> None:
                path = urllib.parse.urlsplit(self.path).path
                with server._changed:
                    server.requests += 1
                    server._inflight += 1
                    server.most = max(server.most, server._inflight)
                    server._changed.notify_all()
                    if path in together:
                        server._changed.wait_for(lambda: server._inflight >= len(together), wait)
                self.answer(200 if path in routes else 404, routes.get(path, ""))
                with server._changed:
                    server._inflight -= 1

        self._serve(Handler, lifetime)


def make_ca(folder: Path) -> Dict[str, Path]:
    """A CA and a certificate for 127.0.0.1 signed by it; returns the files
    ("ca", "cert", "key") and a folder of hashed CA certificates ("ca_dir")."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise RuntimeError("the openssl command is needed (Debian's openssl)")

    def run(*args: str) -> str:
        return subprocess.run([openssl, *args], check=True, capture_output=True, text=True, cwd=folder).stdout

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=qvplus test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    ca_dir = folder / "certs"
    ca_dir.mkdir()
    digest = run("x509", "-hash", "-noout", "-in", "ca.pem").strip()
    shutil.copy(folder / "ca.pem", ca_dir / ("%s.0" % digest))
    return {"ca": folder / "ca.pem", "cert": folder / "server.pem", "key": folder / "server.key", "ca_dir": ca_dir}


def tls_context(files: Dict[str, Path]) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(files["cert"]), str(files["key"]))
    return context
