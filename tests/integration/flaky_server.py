# SPDX-License-Identifier: MIT
"""HTTP server for the transport tests, for what cpp-httplib cannot do.

Resets the first N connections (argument 1) right after their request line
arrived, and answers on the later ones: /count with "connection K" (K counts
every connection accepted so far), /echo with the request's header lines,
/early-hints with an informational 103
answer that carries a header, then the final answer, /trailers/N with a
short chunked body followed by N MiB of trailer lines (or until the client
goes), /long-line/N with one header line of N KiB, /many-lines/N with N KiB
of header lines. Listens on 127.0.0.1 at
a free port, prints the port, and stops when its standard input closes.
"""
import http.server
import socket
import struct
import sys
import threading


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, resets):
        super().__init__(("127.0.0.1", 0), Handler)
        self.resets = resets
        self.accepted = 0
        self.lock = threading.Lock()

    def next_number(self):
        with self.lock:
            self.accepted += 1
            return self.accepted

    def handle_error(self, request, client_address):
        pass  # a reset connection is what this server is for


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle(self):
        self.number = self.server.next_number()
        if self.number <= self.server.resets:
            self.rfile.readline()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        super().handle()

    def answer(self, body, extra=()):
        data = body.encode()
        self.send_response(200)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/echo":
            self.answer("".join("%s: %s\n" % (k, v) for k, v in self.headers.items()))
        elif self.path == "/early-hints":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.answer("final", [("X-Final", "yes")])
        elif self.path.startswith("/trailers/"):
            self.trailers(int(self.path.split("/")[2]))
        elif self.path.startswith("/long-line/"):
            self.answer("long", [("X-Long", "x" * (1024 * int(self.path.split("/")[2])))])
        elif self.path.startswith("/many-lines/"):
            n = int(self.path.split("/")[2])
            self.answer("many", [("X-Line-%d" % i, "y" * 1000) for i in range(n)])
        else:
            self.answer("connection %d" % self.number)

    def trailers(self, mib):
        body = b'{"ok":true,"title":"trailers follow","pad":"' + b"p" * 30 + b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-T")
        self.end_headers()
        try:
            self.wfile.write(b"%x\r\n%s\r\n0\r\n" % (len(body), body))
            line = b"X-T: " + b"t" * 1017 + b"\r\n"  # 1 KiB a line
            block = line * 1024
            for _ in range(mib):
                self.wfile.write(block)
            self.wfile.write(b"\r\n")
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.answer("connection %d" % self.number)


def main():
    server = Server(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
