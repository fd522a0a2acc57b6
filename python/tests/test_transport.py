# SPDX-License-Identifier: MIT
"""CurlTransport's options against servers on 127.0.0.1: a CA made for the
test (as a file and as a hashed folder), a proxy, retries and the log; the
batch entry passed through, and a client's stall limit."""
import sys
import threading
import time

import pytest

import qvplus
from conftest import needs_curl
from servers import FlightServer, Server, make_ca, tls_context

pytestmark = needs_curl
TITLE = "/title?id=tt1&format=json"
ANSWER = '{"ok":true,"title":"Over TLS"}'


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def https(ca):
    with Server({TITLE: (200, ANSWER)}, tls=tls_context(ca)) as server:
        yield server


@pytest.mark.parametrize("option", ["ca_file", "ca_dir"])
def test_a_private_ca_is_trusted_when_given(ca, https, option):
    transport = qvplus.CurlTransport(**{option: ca["ca" if option == "ca_file" else "ca_dir"]})
    with qvplus.Client(transport, base_url=https.base_url) as c:
        assert c.title("tt1") == {"ok": True, "title": "Over TLS"}
        assert c.last_http_status == 200


def test_without_the_ca_the_server_is_refused(https):
    with qvplus.Client(qvplus.CurlTransport(), base_url=https.base_url) as c:
        with pytest.raises(qvplus.TransportError) as caught:
            c.title("tt1")
        assert caught.value.http_status == 0
        assert c.last_transport_error == 5  # VANTREL_HTTP_E_TLS


def test_the_log_gets_a_line_per_try_on_the_requesting_thread(ca, https):
    lines = []
    transport = qvplus.CurlTransport(ca_file=str(ca["ca"]),
                                     log=lambda line: lines.append((threading.get_ident(), line)))
    with qvplus.Client(transport, base_url=https.base_url, token="aaaa.bbbb.cccc") as c:
        caller = []

        def call():
            caller.append(threading.get_ident())
            c.title("tt1")

        t = threading.Thread(target=call)
        t.start()
        t.join(10)
    assert len(lines) == 1
    thread, line = lines[0]
    assert thread == caller[0]
    assert "GET" in line and https.base_url + TITLE in line and "200" in line
    assert "aaaa.bbbb.cccc" not in line  # the session token is never logged


def test_an_exception_in_the_log_is_reported_and_the_call_goes_on(ca, https, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    client = None

    def log(line):
        client.account()  # calling back into the client that runs the request

    transport = qvplus.CurlTransport(ca_file=ca["ca"], log=log)
    with qvplus.Client(transport, base_url=https.base_url) as client:
        assert client.title("tt1")["title"] == "Over TLS"
    assert len(reported) == 1 and isinstance(reported[0], RuntimeError)
    assert "inside its own call" in str(reported[0])


def test_the_proxy_is_used():
    # The catalog's name does not resolve: only a proxy can answer for it.
    url = "http://catalog.invalid" + TITLE
    with Server({url: (200, '{"ok":true,"via":"proxy"}')}) as proxy, \
            qvplus.Client(qvplus.CurlTransport(proxy=proxy.base_url), base_url="http://catalog.invalid") as c:
        assert c.title("tt1") == {"ok": True, "via": "proxy"}
        assert proxy.requests == [("GET", url)]


def test_retries_send_a_503_read_again():
    with Server({TITLE: (503, "")}, headers={"Retry-After": "0"}) as server:
        with qvplus.Client(qvplus.CurlTransport(retries=2), base_url=server.base_url) as c:
            with pytest.raises(qvplus.UpstreamError) as caught:
                c.title("tt1")
        assert caught.value.http_status == 503
        assert len(server.requests) == 3
        with qvplus.Client(qvplus.CurlTransport(), base_url=server.base_url) as c:
            with pytest.raises(qvplus.UpstreamError):
                c.title("tt1")
        assert len(server.requests) == 4


def test_the_transport_lives_while_a_client_uses_it(ca, https):
    transport = qvplus.CurlTransport(ca_file=ca["ca"])
    first = qvplus.Client(transport, base_url=https.base_url)
    transport.close()  # deferred: a client still uses it
    assert transport.closed
    assert first.title("tt1")["title"] == "Over TLS"
    with pytest.raises(qvplus.InvalidArgument, match="transport is closed"):
        qvplus.Client(transport)
    first.close()
    assert transport._table is None  # released with its last client


FILES = '[{"key":"k1","fileName":"a.mkv","season":1,"episode":2,"entries":[{"isActive":true,"uri":"https://m.test/a"}]}]'


@pytest.mark.parametrize("which", ["curl", "own"])
def test_detail_files_sends_its_independent_requests_together(which):
    # The progress records and the film question wait for each other at the
    # server: they meet only when the client passes the transport's batch
    # entry through; the file index follows on its own.
    routes = {"/api/KeyValue/StartsWith": '[{"p5":1,"p6":2,"p7":60,"value":0.5}]', "/api/AAA/IsMovie": "false",
              "/api/finder/getfiles": FILES}
    with FlightServer(routes, together=("/api/KeyValue/StartsWith", "/api/AAA/IsMovie")) as server:
        transport = "curl" if which == "curl" else qvplus.CurlTransport()
        with qvplus.Client(transport, gcp_url=server.base_url, mfunc_url=server.base_url) as c:
            result = c.detail_files("tt1", "u1", 0, True)
            assert c.last_http_status == 200
        assert (server.requests, server.most) == (3, 2)
    assert result["source"] == "global" and result["is_movie"] is False
    assert "progress_pct" in result["files"][0]


def test_a_stall_limit_ends_a_request_that_receives_nothing():
    # The server never answers: the stall limit ends the call long before its
    # 20 s time-out, with the time-out class; a negative limit is refused.
    with Server({}, stall=(TITLE,)) as server:
        with qvplus.Client("curl", base_url=server.base_url, timeout_ms=20000, stall_ms=300) as c:
            started = time.monotonic()
            with pytest.raises(qvplus.TransportError, match="no data received for 300 ms") as caught:
                c.title("tt1")
            assert time.monotonic() - started < 10
            assert caught.value.http_status == 0 and c.last_transport_error == 2  # VANTREL_HTTP_E_TIMEOUT
            with pytest.raises(qvplus.InvalidArgument, match="stall_ms must be >= 0"):
                c.set_stall_ms(-1)
        assert len(server.requests) == 1
