# SPDX-License-Identifier: MIT
"""Arguments are checked before they reach the library: integers never wrap,
text never carries a NUL, values of the wrong type are refused; each error
carries the HTTP status of its own call."""
import pytest

import qvplus
from conftest import CAT

BIG = 2 ** 31


@pytest.mark.parametrize("call", [
    lambda c: c.tv("tt1", BIG),                      # once sent as season=0
    lambda c: c.tv("tt1", -BIG - 1),
    lambda c: c.search("q", 2 ** 64 + 1),
    lambda c: c.watch("tt1", 1, 1, False, BIG),
    lambda c: c.home(0, BIG + 15),
    lambda c: c.set_timeout_ms(BIG),
    lambda c: c.set_stall_ms(BIG),
    lambda c: c.set_image_widths(185, BIG + 342, 780),
    lambda c: c.save_progress("tt1", 1, 1, 1.0, 2.0, 2 ** 63),
    lambda c: c.external_subtitles("tt1", 1, 1, -2 ** 63 - 1),
    lambda c: c.resize_image_url("https://i.test/t/p/original/a.jpg", BIG + 92),  # once gave w92
    lambda c: c.fake_add_route("GET", CAT + "/x", BIG + 200),
], ids=["tv-season", "tv-season-low", "search-page", "watch-file-index", "home-cap", "timeout", "stall", "widths",
        "progress-size", "subtitles-size", "resize", "route-status"])
def test_integers_out_of_range_raise_overflow(fake, call):
    with pytest.raises(OverflowError) as caught:
        call(fake)
    assert isinstance(caught.value, qvplus.InvalidArgument) and caught.value.http_status == 0
    assert fake.fake_request_count() == 0


def test_integers_at_the_limits_pass_through_unchanged(fake):
    fake.fake_add_route("GET", CAT + "/tv?id=tt1&season=%d&format=json" % (BIG - 1), body={"ok": True})
    assert fake.tv("tt1", BIG - 1) == {"ok": True}
    assert qvplus.resize_image_url("https://i.test/t/p/original/a.jpg", BIG - 1) == \
        "https://i.test/t/p/w%d/a.jpg" % (BIG - 1)


@pytest.mark.parametrize("call", [
    lambda c: c.title("tt1\0../../evil"),            # once answered for tt1
    lambda c: c.person("Ann\0e"),
    lambda c: c.set_cache_dir("/tmp/x\0y"),          # once cut the path at the NUL
    lambda c: c.set_base_url("https://a.test\0.evil.test"),
    lambda c: c.login("a@b.test", "pw\0rest"),
    lambda c: c.fake_add_route("GET", CAT + "/x", 200, "body\0tail"),
    lambda c: c.resolve_entry("https://cdn.test/a\0.mp4"),
    lambda c: c.resize_image_url("https://i.test/\0t/p/original/a.jpg", 92),
], ids=["title", "person", "cache-dir", "base-url", "password", "route-body", "entry", "resize"])
def test_text_with_a_nul_is_refused(fake, call):
    with pytest.raises(ValueError, match="NUL") as caught:
        call(fake)
    assert isinstance(caught.value, qvplus.InvalidArgument) and caught.value.http_status == 0
    assert fake.fake_request_count() == 0


@pytest.mark.parametrize("call", [
    lambda c: c.title(133093),
    lambda c: c.title(b"tt1"),
    lambda c: c.title(None),
    lambda c: c.tv("tt1", 1.0),
    lambda c: c.tv("tt1", "1"),
    lambda c: c.save_progress("tt1", 1, 1, "10", 100),
    lambda c: c.watch("tt1", native_mode="yes"),
    lambda c: c.set_cache_dir(42),
    lambda c: c.resolve_entry("magnet:?xt=urn:btih:ab", runtime_configs={1, 2}),
    lambda c: c.fake_add_route("GET", CAT + "/x", 200, object()),
], ids=["int-id", "bytes-id", "none-id", "float-season", "str-season", "str-position", "str-flag",
        "int-path", "set-json", "object-body"])
def test_values_of_the_wrong_type_raise_type_error(fake, call):
    with pytest.raises(TypeError):
        call(fake)
    assert fake.fake_request_count() == 0


def test_path_objects_and_integer_like_values_are_accepted(fake, tmp_path):
    class Index:
        def __index__(self) -> int:
            return 3

    fake.set_cache_dir(tmp_path)
    fake.set_cache_dir(bytes(tmp_path))
    fake.fake_add_route("GET", CAT + "/tv?id=tt1&season=3&format=json", body={"ok": True, "season": 3})
    assert fake.tv("tt1", Index())["season"] == 3


def test_each_error_carries_the_status_of_its_own_call(fake):
    assert fake.title("tt1")["title"] == "One" and fake.last_http_status == 200
    # Refused by the library before any request: not the 200 of the call before.
    with pytest.raises(qvplus.InvalidArgument) as caught:
        fake.title("not-an-id")
    assert caught.value.http_status == 0 and "invalid imdb_id" in caught.value.message
    assert str(caught.value) == caught.value.message + " (code 1)"
    with pytest.raises(qvplus.NotArmed) as caught:
        fake.watchlist_set("tt1")
    assert caught.value.http_status == 0
    # An answer that the library refuses keeps its own status.
    fake.fake_add_route("GET", CAT + "/title?id=tt2&format=json", 503, "")
    with pytest.raises(qvplus.UpstreamError) as caught:
        fake.title("tt2")
    assert caught.value.http_status == 503
    with pytest.raises(qvplus.InvalidArgument) as caught:
        fake.person("")
    assert caught.value.http_status == 0


@pytest.mark.parametrize("options, error", [
    ({"retries": -1}, ValueError),
    ({"retries": BIG}, OverflowError),
    ({"retries": "3"}, TypeError),
    ({"ca_file": "/tmp/ca\0.pem"}, ValueError),
    ({"ca_dir": 7}, TypeError),
    ({"proxy": "http://p.test\0"}, ValueError),
    ({"log": "not callable"}, TypeError),
])
def test_transport_options_are_checked(options, error):
    with pytest.raises(error):
        qvplus.CurlTransport(**options)


def test_unknown_transport_is_refused():
    with pytest.raises(qvplus.InvalidArgument):
        qvplus.Client(transport="carrier pigeon")
