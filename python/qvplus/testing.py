# SPDX-License-Identifier: MIT
"""Test helpers: canned routes served over HTTP on 127.0.0.1 by the installed
`qvplus serve`, for tests of a host's own HTTP stack.

    from qvplus.testing import serve

    def test_title():
        with serve([{"method": "GET", "url": "/title?id=tt1&format=json", "body": {"ok": True}}]) as base_url:
            with qvplus.Client("curl", base_url=base_url) as c:
                assert c.title("tt1")["ok"]

With pytest, ``pytest_plugins = ["qvplus.testing"]`` in a conftest.py gives
the fixture ``qvplus_serve``: a function that starts a server for a route
list or file and returns its base URL; every server it started is stopped
when the test ends.

The tool is the one the installation recorded, else QVPLUS_TOOL, else the
source tree's build, else ``qvplus`` on PATH (see _native.tool_candidates).
"""
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

from . import _native

Routes = Union[str, "os.PathLike[str]", List[Any], Dict[str, Any]]

_LISTENING = re.compile(r"listening on (http://127\.0\.0\.1:\d+)$")


def tool_path() -> str:
    """The `qvplus` tool that serve() starts."""
    for candidate in _native.tool_candidates():
        found = shutil.which(candidate)
        if found:
            return found
    raise FileNotFoundError("the qvplus tool is not found (set QVPLUS_TOOL): tried "
                            + ", ".join(_native.tool_candidates()))


class Server:
    """A running `qvplus serve`: its base URL and its log lines so far."""

    def __init__(self, routes: Routes, args: Sequence[str] = (), tool: Optional[str] = None) -> None:
        self._folder: Optional[tempfile.TemporaryDirectory[str]] = None
        if isinstance(routes, (list, dict)):
            self._folder = tempfile.TemporaryDirectory(prefix="qvplus-serve-")
            path = os.path.join(self._folder.name, "routes.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(routes, f)
        else:
            path = os.fspath(routes)
        self.log: List[str] = []
        self._proc = subprocess.Popen([tool or tool_path(), "serve", path, "--port", "0", *args],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, errors="replace")
        line = self._proc.stdout.readline() if self._proc.stdout else ""
        m = _LISTENING.match(line.strip())
        if not m:
            err = self._proc.stderr.read() if self._proc.stderr else ""
            self._proc.wait()
            self._cleanup()
            raise RuntimeError("qvplus serve did not start (exit %s): %s" % (self._proc.returncode,
                                                                             (err or line).strip()))
        self.base_url: str = m.group(1)
        # The log is read all along: a server whose pipe is full would wait.
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()

    def _read_log(self) -> None:
        assert self._proc.stderr is not None
        for line in self._proc.stderr:
            self.log.append(line.rstrip("\n"))

    def _cleanup(self) -> None:
        if self._folder is not None:
            self._folder.cleanup()
            self._folder = None

    def stop(self) -> int:
        """Stops the server (SIGTERM, then SIGKILL after 5 s); its exit status."""
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._reader.join(timeout=5)
        if self._proc.stdout:
            self._proc.stdout.close()
        self._cleanup()
        return self._proc.returncode


@contextlib.contextmanager
def serve(routes: Routes, *args: str, tool: Optional[str] = None) -> Iterator[str]:
    """Serves `routes` (a route file's path, or its content as a list or a
    dict) while the block runs: yields the base URL, such as
    "http://127.0.0.1:40123". Further `args` go to `qvplus serve` (for
    example "--max-body", "4096")."""
    server = Server(routes, args, tool)
    try:
        yield server.base_url
    finally:
        server.stop()


try:
    import pytest
    _HAVE_PYTEST = True
except ImportError:  # pragma: no cover - the helpers above work without pytest
    _HAVE_PYTEST = False

if _HAVE_PYTEST:
    @pytest.fixture
    def qvplus_serve() -> Iterator[Callable[..., str]]:
        """Starts `qvplus serve` for routes: ``base_url = qvplus_serve(routes, *args)``;
        the servers stop when the test ends."""
        started: List[Server] = []

        def start(routes: Routes, *args: str) -> str:
            server = Server(routes, args)
            started.append(server)
            return server.base_url

        try:
            yield start
        finally:
            for server in started:
                server.stop()
