# SPDX-License-Identifier: MIT
"""Route files on the fake transport (Client.fake_load_routes), the text of a
fake miss, and qvplus.testing: `qvplus serve` started for a test."""
import json
import time

import pytest

import qvplus
from conftest import CAT, needs_curl
from qvplus.testing import serve

ROUTES = [
    {"method": "GET", "url": CAT + "/title?id=tt1&format=json", "body": {"ok": True, "title": "One"}},
    {"method": "GET", "path": "/title?id=tt2&format=json", "body": {"ok": True, "title": "Two"}},
    {"method": "GET", "url": CAT + "/title?id=tt3&format=json", "close": "before_answer"},
]


@pytest.mark.parametrize("as_file", [False, True])
def test_fake_load_routes_from_a_list_or_a_file(tmp_path, as_file):
    with qvplus.Client("fake", base_url=CAT) as c:
        if as_file:
            path = tmp_path / "routes.json"
            path.write_text(json.dumps({"set": ROUTES}))
            c.fake_load_routes(path)
        else:
            c.fake_load_routes(ROUTES)
        assert c.title("tt1")["title"] == "One"
        assert c.title("tt2")["title"] == "Two"  # a path is taken relative to the base URL
        with pytest.raises(qvplus.TransportError, match="connection closed before the answer"):
            c.title("tt3")
        # A miss names the request that found no route.
        with pytest.raises(qvplus.NotFound) as e:
            c.title("tt9")
        assert e.value.missed == "GET " + CAT + "/title?id=tt9&format=json"
        assert "no fake route matched for GET " + CAT + "/title?id=tt9&format=json (code 5, HTTP 404)" in str(e.value)


def test_fake_load_routes_refuses_a_faulty_file_whole(tmp_path):
    bad = ROUTES[:1] + [{"method": "GET", "url": CAT + "/x", "status": 4294967496}]
    with qvplus.Client("fake", base_url=CAT) as c:
        with pytest.raises(qvplus.InvalidArgument, match=r'route 1: "status": must be a whole number from 100 to 599'):
            c.fake_load_routes(bad)
        with pytest.raises(qvplus.NotFound):
            c.title("tt1")  # nothing of the file was added
        with pytest.raises(qvplus.CacheIOError, match="cannot read the route file"):
            c.fake_load_routes(tmp_path / "missing.json")


@needs_curl
def test_serve_yields_a_base_url_and_stops_at_once():
    routes = [{"method": "GET", "path": "/title?id=tt1&format=json", "body": {"ok": True, "title": "Served"}}]
    with serve(routes) as base_url:
        assert base_url.startswith("http://127.0.0.1:")
        with qvplus.Client("curl", base_url=base_url, timeout_ms=10000) as c:
            assert c.title("tt1")["title"] == "Served"
            # The client keeps its connection open while the server stops.
            t = time.monotonic()
    assert time.monotonic() - t < 2.0


@needs_curl
def test_the_fixture_serves_routes_for_one_test(qvplus_serve):
    base_url = qvplus_serve([{"method": "GET", "path": "/title?id=tt1&format=json", "status": 503,
                              "body": {"ok": False}}])
    with qvplus.Client("curl", base_url=base_url, timeout_ms=10000) as c:
        with pytest.raises(qvplus.UpstreamError):
            c.title("tt1")


def test_serve_reports_a_faulty_route_file():
    with pytest.raises(RuntimeError, match=r'exit 64.*route 0: unknown member "bdoy"'):
        with serve([{"method": "GET", "path": "/x", "bdoy": 1}]):
            pass
