# SPDX-License-Identifier: MIT
"""The Python module over the shared library, through the fake transport (and
through the libcurl transport against a server on 127.0.0.1 when present)."""
import re
from pathlib import Path

import pytest

import qvplus
from qvplus import _native

CAT = "https://cat.test"
AUTH = "https://auth.test"
GCP = "https://gcp.test"
ROOT = Path(__file__).resolve().parent.parent.parent


@pytest.fixture
def client():
    with qvplus.Client("fake", base_url=CAT, auth_url=AUTH, gcp_url=GCP, mfunc_url="https://fn.test") as c:
        yield c


def test_version_is_the_library_s():
    text = qvplus.version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", text)
    assert qvplus.abi_version() == 1


def test_every_export_has_a_binding():
    # A name added to the interface must get its ctypes declaration here too.
    text = re.sub(r"/\*.*?\*/", "", (ROOT / "src" / "qvplus.map").read_text(), flags=re.S)
    exported = set(re.findall(r"\b(qvplus_\w+)\s*;", text))
    bound = set(_native.PROTOTYPES) | set(_native.OPTIONAL_PROTOTYPES)
    assert len(exported) >= 51
    assert exported - bound == set()


def test_login_keeps_the_session_and_logout_ends_it(client):
    client.fake_add_route("POST", AUTH + "/api/login", body={"ok": True, "token": "aaaa.bbbb.cccc", "userId": "u1"},
                          headers={"Content-Type": "application/json"})
    session = client.login("viewer@example.test", "pw")
    assert session["token"] == "aaaa.bbbb.cccc" and session["userId"] == "u1"
    assert client.is_authenticated()
    sent = client.fake_last_request()
    assert sent["method"] == "POST" and sent["url"] == AUTH + "/api/login"
    assert '"password":"pw"' in sent["body"]

    client.fake_add_route("GET", CAT + "/account?format=json", body={"ok": True, "plan": "aurelle"})
    assert client.account() == {"ok": True, "plan": "aurelle"}
    assert "vr_token=aaaa.bbbb.cccc" in str(client.fake_last_request()["headers"])

    client.logout()
    assert not client.is_authenticated()


def test_catalog_results_are_parsed_with_images_sized(client):
    client.set_image_widths(185, 342, 780)
    client.fake_add_route("GET", CAT + "/title?id=tt0133093&format=json",
                          body={"ok": True, "title": "Demo", "poster": "https://img.test/t/p/original/p.jpg"})
    page = client.title("tt0133093")
    assert page == {"ok": True, "title": "Demo", "poster": "https://img.test/t/p/w342/p.jpg"}
    assert client.result == page
    assert client.last_error == "" and client.last_http_status == 200
    assert client.fake_request_count() == 1


def test_home_feed_and_its_cache(client, tmp_path):
    client.set_cache_dir(tmp_path)
    client.fake_add_route("GET", CAT + "/?format=json&cap=5&profile=0",
                          body={"ok": True, "generated": "g1", "continue": [], "shelves": []})
    assert client.home(0, 5)["changed"] is True
    assert client.home(0, 5)["changed"] is False
    with qvplus.Client("fake", cache_dir=tmp_path) as other:
        assert other.home_cached(0)["generated"] == "g1"
        assert other.fake_request_count() == 0


def test_writes_need_arming(client):
    client.fake_add_route("POST", CAT + "/watchlist", body={"ok": True})
    with pytest.raises(qvplus.NotArmed):
        client.watchlist_set("tt1")
    client.arm_writes()
    assert client.watchlist_set("tt1", add=False) == {"ok": True}
    assert client.fake_last_request()["body"] == '{"op":"remove","id":"tt1"}'


def test_out_json_operations_return_their_documents(client):
    direct = client.resolve_entry("https://cdn.test/v.mp4", "Http")
    assert direct == {"ok": True, "kind": "direct_url", "url": "https://cdn.test/v.mp4", "cached": False,
                      "headers": {}}
    groups = [{"id": "rd", "RuntimeSettings": {"RuntimeType": "RealDebrid", "ApiKey": "k"}}]
    debrid = client.resolve_entry("magnet:?xt=urn:btih:ab", runtime_configs=groups)
    assert debrid["kind"] == "debrid" and [h["id"] for h in debrid["handlers"]] == ["rd"]

    client.fake_add_route("GET", GCP + "/api/KeyValue/StartsWith?k=QMF_ExternalSubtitle_tt1",
                          body=[{"key": "QMF_ExternalSubtitle_tt1_1_2_English", "value": "https://s.test/en/a.srt"}])
    tracks = client.external_subtitles("tt1", 1, 2)["tracks"]
    assert [(t["language"], t["format"]) for t in tracks] == [("en", "srt")]

    client.fake_add_route("GET", GCP + "/cdn/Drive/tls%2Ftt1.mp4?redirect=false&preferHighSpped=false", 404, "")
    assert client.resolve_trailer("tt1") == {"ok": False, "imdb_id": "tt1", "direct_url": ""}

    assert client.detail_files("tt1")["source"] == "none"


@pytest.mark.parametrize("setup, call, error, status, text", [
    (None, lambda c: c.title("not-an-id"), qvplus.InvalidArgument, 0, "invalid imdb_id"),
    (None, lambda c: c.person("Nobody"), qvplus.NotFound, 404, "no fake route matched"),
    (("GET", CAT + "/title?id=tt1&format=json", 503, ""), lambda c: c.title("tt1"), qvplus.UpstreamError, 503, "503"),
    (("GET", CAT + "/title?id=tt1&format=json", 401, ""), lambda c: c.title("tt1"), qvplus.AuthError, 401, "401"),
    (("GET", CAT + "/title?id=tt1&format=json", 200, "not json"), lambda c: c.title("tt1"), qvplus.ParseError, 200,
     "invalid JSON"),
    (("GET", CAT + "/title?id=tt1&format=json", 0, "connection reset"), lambda c: c.title("tt1"),
     qvplus.TransportError, 0, "connection reset"),
    (None, lambda c: c.home_cached(0), qvplus.NotFound, 0, "home cache miss"),
    (None, lambda c: c.save_progress("tt1", 1, 1, 10, 100), qvplus.NotArmed, 0, "not armed"),
    (None, lambda c: (c.remove_transport(), c.account()), qvplus.NoTransport, 0, "no HTTP backend"),
])
def test_failures_raise_the_class_of_their_code(client, setup, call, error, status, text):
    if setup:
        client.fake_add_route(*setup)
    with pytest.raises(error) as caught:
        call(client)
    assert caught.value.code == error.code
    assert caught.value.http_status == status
    assert text in caught.value.message
    assert caught.value.message == client.last_error


def test_every_code_has_its_class():
    assert [cls.code for cls in qvplus.ERRORS] == list(range(1, 12))
    for cls in qvplus.ERRORS:
        err = qvplus.error_for(cls.code, "m", 500)
        assert type(err) is cls and err.message == "m" and err.http_status == 500
    unknown = qvplus.error_for(99, "m")
    assert type(unknown) is qvplus.QvplusError and unknown.code == 99
    assert isinstance(qvplus.error_for(1, "m"), ValueError)
    assert isinstance(qvplus.error_for(9, "m"), MemoryError)


def test_context_manager_closes_the_handle_even_on_error():
    with pytest.raises(RuntimeError):
        with qvplus.Client("fake") as c:
            raise RuntimeError("boom")
    assert c.closed
    with pytest.raises(qvplus.InvalidArgument, match="closed"):
        c.account()
    c.close()  # closing twice is harmless


def test_settings_are_checked_by_the_library():
    with pytest.raises(qvplus.InvalidArgument):
        qvplus.Client(base_url="ftp://nowhere.test")
    with pytest.raises(qvplus.InvalidArgument):
        qvplus.Client(transport="carrier pigeon")


def test_resize_image_url():
    assert qvplus.resize_image_url("https://i.test/t/p/original/a.jpg", 185) == "https://i.test/t/p/w185/a.jpg"
    assert qvplus.Client.resize_image_url("https://i.test/x.jpg", 185) == "https://i.test/x.jpg"
    with pytest.raises(qvplus.InvalidArgument):
        qvplus.resize_image_url("https://i.test/t/p/original/a.jpg", -1)


@pytest.mark.skipif(not qvplus.curl_available(), reason="the transport library has no vantrel_http_curl")
def test_libcurl_transport_against_a_local_server():
    from route_server import RouteServer
    routes = [{"method": "GET", "path": "/title?id=tt1&format=json", "status": 200,
               "headers": {"Content-Type": "application/json"}, "body": '{"ok":true,"title":"Over the wire"}'},
              {"method": "GET", "path": "/title?id=tt2&format=json", "status": 503, "body": ""}]
    with RouteServer(routes) as server, qvplus.Client("curl", base_url=server.base_url) as c:
        assert c.title("tt1") == {"ok": True, "title": "Over the wire"}
        with pytest.raises(qvplus.UpstreamError) as caught:
            c.title("tt2")
        assert caught.value.http_status == 503
        assert [(m, p) for m, p, _, _ in server.requests] == [("GET", "/title?id=tt1&format=json"),
                                                              ("GET", "/title?id=tt2&format=json")]


@pytest.mark.skipif(not hasattr(_native.client(), "qvplus_last_transport_error"),
                    reason="the library has no qvplus_last_transport_error")
def test_transport_failure_class(client):
    client.fake_add_route("GET", CAT + "/title?id=tt1&format=json", 0, "reset by peer")
    client.fake_add_route("GET", CAT + "/title?id=tt2&format=json", 404, "")
    with pytest.raises(qvplus.TransportError):
        client.title("tt1")
    assert client.last_transport_error != 0
    with pytest.raises(qvplus.NotFound):
        client.title("tt2")
    assert client.last_transport_error == 0  # an HTTP answer, whatever its status
    client.cancel()  # with nothing in progress, nothing happens
    with pytest.raises(qvplus.NotFound):
        client.title("tt2")
