# SPDX-License-Identifier: MIT
"""The Client class: one handle of the client library and one method per operation."""
import ctypes
import json
import os

from . import _native
from .errors import OK, InvalidArgument, NoTransport, error_for

AUTH_JWT = 0
AUTH_PASSWORD = 1
AUTH_NONE = 2


def _text(value):
    """A Python argument as the C string the library takes (None stays NULL)."""
    if value is None or isinstance(value, bytes):
        return value
    return str(value).encode("utf-8")


def _json_arg(value):
    """A JSON argument: text as given, any other Python value serialised."""
    if value is None or isinstance(value, (str, bytes)):
        return _text(value)
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


def _decode(raw):
    return raw.decode("utf-8", errors="replace") if raw is not None else ""


def version():
    """Version text of the loaded library, e.g. "1.2.0"."""
    return _decode(_native.client().qvplus_version())


def abi_version():
    """ABI version of the loaded library."""
    return _native.client().qvplus_abi_version()


def curl_available():
    """True when the transport library provides the libcurl transport."""
    return bool(_native.curl_table())


def resize_image_url(url, width):
    """`url` with its "/t/p/original/" segment turned into "/t/p/w<width>/"."""
    raw = _text(url)
    if raw is None:
        raise InvalidArgument("url is required")
    cap = len(raw) + 32  # "original" becomes "w" and at most 11 digits
    out = ctypes.create_string_buffer(cap)
    rc = _native.client().qvplus_resize_image_url(raw, int(width), out, cap)
    if rc != OK:
        raise error_for(rc, "qvplus_resize_image_url refused the arguments")
    return _decode(out.value)


class Client:
    """One client of the service.

    ``transport`` is "fake" (the built-in fake transport, for tests and demos),
    "curl" (the transport library's libcurl transport) or None (none yet; see
    use_fake() and use_curl()). The other keyword arguments call the setter of
    the same name. Results come back as Python objects parsed from the
    library's JSON; a failure raises the exception class of its code (see
    qvplus.errors). Use it as a context manager, or call close(), to release
    the handle; the library wipes its secrets then. A client is used by one
    thread at a time.
    """

    def __init__(self, transport=None, *, base_url=None, auth_url=None, gcp_url=None, mfunc_url=None,
                 qvimdb_url=None, auth_mode=None, token=None, password=None, profile=None, timeout_ms=None,
                 image_widths=None, cache_dir=None):
        self._lib = _native.client()
        self._h = self._lib.qvplus_create()
        if not self._h:
            raise MemoryError("qvplus_create failed")
        try:
            for setter, value in (
                (self.set_base_url, base_url), (self.set_auth_url, auth_url), (self.set_gcp_url, gcp_url),
                (self.set_mfunc_url, mfunc_url), (self.set_qvimdb_url, qvimdb_url),
                (self.set_auth_mode, auth_mode), (self.set_token, token), (self.set_password, password),
                (self.set_profile, profile), (self.set_timeout_ms, timeout_ms), (self.set_cache_dir, cache_dir),
            ):
                if value is not None:
                    setter(value)
            if image_widths is not None:
                self.set_image_widths(*image_widths)
            if transport == "fake":
                self.use_fake()
            elif transport == "curl":
                self.use_curl()
            elif transport is not None:
                raise InvalidArgument("transport must be 'fake', 'curl' or None, not %r" % (transport,))
        except BaseException:
            self.close()
            raise

    # ---- lifecycle ---------------------------------------------------------

    def close(self):
        """Destroys the handle (wiping its secrets); later calls raise InvalidArgument."""
        h, self._h = getattr(self, "_h", None), None
        if h:
            self._lib.qvplus_destroy(h)

    @property
    def closed(self):
        return not self._h

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _handle(self):
        if not self._h:
            raise InvalidArgument("the client is closed")
        return self._h

    def _check(self, rc):
        if rc != OK:
            raise error_for(rc, self.last_error, self.last_http_status)

    def _slot(self, rc):
        """Result of an operation that leaves its JSON in the result slot."""
        self._check(rc)
        return self.result

    def _call_out(self, fn, *args):
        """Calls an operation with a `char **out_json` and returns its parsed copy."""
        out = ctypes.c_void_p()
        rc = fn(self._handle(), *args, ctypes.byref(out))
        try:
            self._check(rc)
            return json.loads(ctypes.string_at(out.value).decode("utf-8")) if out.value else None
        finally:
            if out.value:
                self._lib.qvplus_free(out)

    # ---- diagnostics -------------------------------------------------------

    @property
    def last_error(self):
        """Error text of the last call; "" after a success."""
        return _decode(self._lib.qvplus_last_error(self._h)) if self._h else ""

    @property
    def last_http_status(self):
        """HTTP status of the most recent answer; 0 when none arrived."""
        return self._lib.qvplus_last_http_status(self._h) if self._h else 0

    @property
    def result(self):
        """The result slot, parsed; None when it is empty."""
        text = _decode(self._lib.qvplus_result_json(self._handle()))
        return json.loads(text) if text else None

    @property
    def last_transport_error(self):
        """Class of the last transport failure (VANTREL_HTTP_E_*), 0 after an HTTP answer."""
        fn = getattr(self._lib, "qvplus_last_transport_error", None)
        if fn is None:
            raise NotImplementedError("the loaded library has no qvplus_last_transport_error")
        return fn(self._handle())

    def cancel(self):
        """Asks the operation running on this client to stop; the one call allowed from another thread."""
        fn = getattr(self._lib, "qvplus_cancel", None)
        if fn is None:
            raise NotImplementedError("the loaded library has no qvplus_cancel")
        self._check(fn(self._handle()))

    # ---- transports --------------------------------------------------------

    def use_fake(self):
        """Switches to the built-in fake transport (routes, counter and record stay)."""
        self._check(self._lib.qvplus_use_fake_http(self._handle()))

    def use_curl(self):
        """Switches to the transport library's process-wide libcurl transport."""
        table = _native.curl_table()
        if not table:
            raise NoTransport("the transport library has no libcurl transport (vantrel_http_curl)")
        self._transport_lib = _native.transport()  # keeps the table's library loaded
        self._check(self._lib.qvplus_set_http_backend(self._handle(), table))

    def remove_transport(self):
        """Removes the installed transport; operations then fail with NoTransport."""
        self._check(self._lib.qvplus_set_http_backend(self._handle(), None))

    # ---- configuration -----------------------------------------------------

    def set_base_url(self, url):
        """URL of the catalog service; None or "" restores the default."""
        self._check(self._lib.qvplus_set_base_url(self._handle(), _text(url)))

    def set_auth_url(self, url):
        """URL of the sign-in service."""
        self._check(self._lib.qvplus_set_auth_url(self._handle(), _text(url)))

    def set_gcp_url(self, url):
        """URL of the file index service."""
        self._check(self._lib.qvplus_set_gcp_url(self._handle(), _text(url)))

    def set_mfunc_url(self, url):
        """URL of the user functions service."""
        self._check(self._lib.qvplus_set_mfunc_url(self._handle(), _text(url)))

    def set_qvimdb_url(self, url):
        """URL of the metadata service."""
        self._check(self._lib.qvplus_set_qvimdb_url(self._handle(), _text(url)))

    def set_auth_mode(self, mode):
        """AUTH_JWT, AUTH_PASSWORD or AUTH_NONE."""
        self._check(self._lib.qvplus_set_auth_mode(self._handle(), int(mode)))

    def set_token(self, jwt):
        """Installs a session token; None or "" removes it."""
        self._check(self._lib.qvplus_set_token(self._handle(), _text(jwt)))

    def set_password(self, password):
        """Installs the password of password mode; None or "" removes it."""
        self._check(self._lib.qvplus_set_password(self._handle(), _text(password)))

    def set_profile(self, profile_id):
        self._check(self._lib.qvplus_set_profile(self._handle(), int(profile_id)))

    def set_timeout_ms(self, timeout_ms):
        self._check(self._lib.qvplus_set_timeout_ms(self._handle(), int(timeout_ms)))

    def set_image_widths(self, card, detail, backdrop):
        self._check(self._lib.qvplus_set_image_widths(self._handle(), int(card), int(detail), int(backdrop)))

    def set_cache_dir(self, directory):
        """Directory of the home-feed disk cache; None or "" turns it off."""
        path = None if directory is None else os.fspath(directory)
        self._check(self._lib.qvplus_set_cache_dir(self._handle(), _text(path)))

    def arm_writes(self, armed=True):
        self._check(self._lib.qvplus_arm_writes(self._handle(), 1 if armed else 0))

    def clear_link_cache(self):
        self._check(self._lib.qvplus_clear_link_cache(self._handle()))

    # ---- session -----------------------------------------------------------

    def login(self, email, password):
        """Signs in; returns {"ok", "userId", "email", "token", ...}. (Python cannot wipe
        its own copy of `password`; the library wipes its copies.)"""
        return self._slot(self._lib.qvplus_login(self._handle(), _text(email), _text(password)))

    def logout(self):
        self._check(self._lib.qvplus_logout(self._handle()))

    def is_authenticated(self):
        return bool(self._lib.qvplus_is_authenticated(self._handle()))

    # ---- catalog reads -----------------------------------------------------

    def title(self, imdb_id):
        return self._slot(self._lib.qvplus_title(self._handle(), _text(imdb_id)))

    def tv(self, imdb_id, season=-1):
        return self._slot(self._lib.qvplus_tv(self._handle(), _text(imdb_id), int(season)))

    def person(self, id_or_name):
        return self._slot(self._lib.qvplus_person(self._handle(), _text(id_or_name)))

    def search(self, query, page=1):
        return self._slot(self._lib.qvplus_search(self._handle(), _text(query), int(page)))

    def account(self):
        return self._slot(self._lib.qvplus_account(self._handle()))

    def browse(self, kind=None, list_name=None, page=0):
        return self._slot(self._lib.qvplus_browse(self._handle(), _text(kind), _text(list_name), int(page)))

    def watchlist_get(self):
        return self._slot(self._lib.qvplus_watchlist_get(self._handle()))

    def prewarm(self, imdb_id, season=-1, episode=-1):
        return self._slot(self._lib.qvplus_prewarm(self._handle(), _text(imdb_id), int(season), int(episode)))

    def home(self, profile=-1, cap=0):
        return self._slot(self._lib.qvplus_home(self._handle(), int(profile), int(cap)))

    def home_cached(self, profile=-1):
        return self._slot(self._lib.qvplus_home_cached(self._handle(), int(profile)))

    def continue_watching(self, profile=-1):
        """qvplus_continue: the continue-watching row."""
        return self._slot(self._lib.qvplus_continue(self._handle(), int(profile)))

    def watch(self, imdb_id, season=-1, episode=-1, native_mode=False, file_index=-1):
        return self._slot(self._lib.qvplus_watch(self._handle(), _text(imdb_id), int(season), int(episode),
                                                 1 if native_mode else 0, int(file_index)))

    # ---- writes (need arm_writes) -------------------------------------------

    def save_progress(self, imdb_id, season, episode, position_sec, duration_sec, file_size=0):
        return self._slot(self._lib.qvplus_save_progress(self._handle(), _text(imdb_id), int(season), int(episode),
                                                         float(position_sec), float(duration_sec), int(file_size)))

    def watchlist_set(self, imdb_id, add=True):
        return self._slot(self._lib.qvplus_watchlist_set(self._handle(), _text(imdb_id), 1 if add else 0))

    # ---- files and playback -------------------------------------------------

    def detail_files(self, imdb_id, user_id=None, profile_id=-1, has_aurelle=False, season=-1, episode=-1):
        return self._call_out(self._lib.qvplus_detail_files, _text(imdb_id), _text(user_id), int(profile_id),
                              1 if has_aurelle else 0, int(season), int(episode))

    def get_group(self, group_id):
        return self._call_out(self._lib.qvplus_get_group, _text(group_id))

    def resolve_entry(self, entry_uri, content_source=None, runtime_configs=None, season=0, episode=0,
                      full_season=False):
        """`runtime_configs`: the user's groups as JSON text or as Python lists and dicts."""
        return self._call_out(self._lib.qvplus_resolve_entry, _text(entry_uri), _text(content_source),
                              _json_arg(runtime_configs), int(season), int(episode), 1 if full_season else 0)

    def external_subtitles(self, imdb_id, season=0, episode=0, file_size=0):
        return self._call_out(self._lib.qvplus_external_subtitles, _text(imdb_id), int(season), int(episode),
                              int(file_size))

    def resolve_trailer(self, imdb_id):
        return self._call_out(self._lib.qvplus_resolve_trailer, _text(imdb_id))

    resize_image_url = staticmethod(resize_image_url)

    # ---- fake transport ------------------------------------------------------

    def fake_reset(self):
        self._check(self._lib.qvplus_fake_reset(self._handle()))

    def fake_add_route(self, method, url, status=200, body="", headers=None):
        """A canned answer; `body` may be a Python value (sent as JSON), `headers` a dict
        or "Name: value" lines; a status of 0 or less simulates a transport failure."""
        if isinstance(headers, dict):
            headers = "\n".join("%s: %s" % item for item in headers.items())
        self._check(self._lib.qvplus_fake_add_route(self._handle(), _text(method), _text(url), int(status),
                                                     _text(headers), _json_arg(body)))

    def fake_request_count(self):
        return self._lib.qvplus_fake_request_count(self._handle())

    def fake_last_request(self):
        """The last request the fake transport received, {"method","url","headers","body"}; None when none."""
        text = _decode(self._lib.qvplus_fake_last_request_json(self._handle()))
        return json.loads(text) if text else None
