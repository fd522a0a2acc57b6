# SPDX-License-Identifier: MIT
"""Small servers for the tests, on 127.0.0.1 and a free port: canned answers
over HTTP or HTTPS, paths that stall (never answer until the server stops),
and a test CA made with the openssl command."""
import http.server
import shutil
import ssl
import subprocess
import threading
from pathlib import Path
from typing import Dict, List, Optional, Tuple


class Server:
    """Answers GETs of `routes` {path: (status, body)}, each after `delay`
    seconds; a path in `stall` is held open without an answer. Stops after
    `lifetime` seconds at the latest."""

    def __init__(self, routes: Dict[str, Tuple[int, str]], stall: Tuple[str, ...] = (),
                 tls: Optional[ssl.SSLContext] = None, lifetime: float = 60.0, headers: Optional[Dict[str, str]] = None,
                 delay: float = 0.0):
        self.routes = routes
        self.requests: List[Tuple[str, str]] = []
        self.stopping = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:
                pass

            def do_GET(self) -> None:
                server.requests.append((self.command, self.path))
                if self.path in stall:
                    server.stopping.wait(lifetime)
                    return
                if delay:
                    server.stopping.wait(delay)
                status, body = server.routes.get(self.path, (404, "no route"))
                data = body.encode("utf-8")
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        if tls is not None:
            self._httpd.socket = tls.wrap_socket(self._httpd.socket, server_side=True)
        scheme = "https" if tls is not None else "http"
        self.port = self._httpd.server_address[1]
        self.base_url = "%s://127.0.0.1:%d" % (scheme, self.port)
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True

    def __enter__(self) -> "Server":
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
