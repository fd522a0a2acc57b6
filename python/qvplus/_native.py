# SPDX-License-Identifier: MIT
"""Loading the shared libraries and declaring the C functions for ctypes.

The client library is found, in this order, at the path in QVPLUS_LIBRARY,
in the source tree's build folder (build/), and by the system's loader under
its soname. The transport library, needed only for the libcurl transport, is
found at VANTREL_HTTP_LIBRARY, next to the client library (in its folder or,
in a build tree, in vantrel-http-transport/ below it), or by its soname.
"""
import ctypes
import os
import threading
from pathlib import Path

CLIENT_SONAME = "libvantrel-quendalplayer-plus-web-api-client.so.1"
TRANSPORT_SONAME = "libvantrel-http-transport.so.1"

_h = ctypes.c_void_p
_s = ctypes.c_char_p
_i = ctypes.c_int
_i64 = ctypes.c_int64
_d = ctypes.c_double
_out = ctypes.POINTER(ctypes.c_void_p)  # char **out_json

# name: (result type, argument types), for every exported function.
PROTOTYPES = {
    "qvplus_version": (_s, []),
    "qvplus_abi_version": (_i, []),
    "qvplus_create": (_h, []),
    "qvplus_destroy": (None, [_h]),
    "qvplus_last_error": (_s, [_h]),
    "qvplus_last_http_status": (_i, [_h]),
    "qvplus_result_json": (_s, [_h]),
    "qvplus_free": (None, [ctypes.c_void_p]),
    "qvplus_set_base_url": (_i, [_h, _s]),
    "qvplus_set_auth_url": (_i, [_h, _s]),
    "qvplus_set_gcp_url": (_i, [_h, _s]),
    "qvplus_set_mfunc_url": (_i, [_h, _s]),
    "qvplus_set_qvimdb_url": (_i, [_h, _s]),
    "qvplus_set_auth_mode": (_i, [_h, _i]),
    "qvplus_set_token": (_i, [_h, _s]),
    "qvplus_set_password": (_i, [_h, _s]),
    "qvplus_set_profile": (_i, [_h, _i]),
    "qvplus_set_timeout_ms": (_i, [_h, _i]),
    "qvplus_set_http_backend": (_i, [_h, ctypes.c_void_p]),
    "qvplus_set_image_widths": (_i, [_h, _i, _i, _i]),
    "qvplus_set_cache_dir": (_i, [_h, _s]),
    "qvplus_arm_writes": (_i, [_h, _i]),
    "qvplus_clear_link_cache": (_i, [_h]),
    "qvplus_login": (_i, [_h, _s, _s]),
    "qvplus_logout": (_i, [_h]),
    "qvplus_is_authenticated": (_i, [_h]),
    "qvplus_title": (_i, [_h, _s]),
    "qvplus_tv": (_i, [_h, _s, _i]),
    "qvplus_person": (_i, [_h, _s]),
    "qvplus_search": (_i, [_h, _s, _i]),
    "qvplus_account": (_i, [_h]),
    "qvplus_browse": (_i, [_h, _s, _s, _i]),
    "qvplus_watchlist_get": (_i, [_h]),
    "qvplus_prewarm": (_i, [_h, _s, _i, _i]),
    "qvplus_home": (_i, [_h, _i, _i]),
    "qvplus_home_cached": (_i, [_h, _i]),
    "qvplus_continue": (_i, [_h, _i]),
    "qvplus_watch": (_i, [_h, _s, _i, _i, _i, _i]),
    "qvplus_save_progress": (_i, [_h, _s, _i, _i, _d, _d, _i64]),
    "qvplus_watchlist_set": (_i, [_h, _s, _i]),
    "qvplus_detail_files": (_i, [_h, _s, _s, _i, _i, _i, _i, _out]),
    "qvplus_get_group": (_i, [_h, _s, _out]),
    "qvplus_resolve_entry": (_i, [_h, _s, _s, _s, _i, _i, _i, _out]),
    "qvplus_external_subtitles": (_i, [_h, _s, _i, _i, _i64, _out]),
    "qvplus_resolve_trailer": (_i, [_h, _s, _out]),
    "qvplus_resize_image_url": (_i, [_s, _i, ctypes.c_char_p, ctypes.c_size_t]),
    "qvplus_use_fake_http": (_i, [_h]),
    "qvplus_fake_reset": (_i, [_h]),
    "qvplus_fake_add_route": (_i, [_h, _s, _s, _i, _s, _s]),
    "qvplus_fake_request_count": (_i, [_h]),
    "qvplus_fake_last_request_json": (_s, [_h]),
}
# Later additions to the interface: bound when the loaded library has them.
OPTIONAL_PROTOTYPES = {
    "qvplus_last_transport_error": (_i, [_h]),
    "qvplus_cancel": (_i, [_h]),
}

_lock = threading.Lock()
_client = None
_transport = None


def _declare(lib, table, required):
    for name, (restype, argtypes) in table.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            if required:
                raise OSError("%s does not export %s" % (lib._name, name))
            continue
        fn.restype = restype
        fn.argtypes = argtypes


def _client_candidates():
    explicit = os.environ.get("QVPLUS_LIBRARY")
    if explicit:
        return [explicit]
    root = Path(__file__).resolve().parent.parent.parent
    return [str(root / "build" / CLIENT_SONAME), CLIENT_SONAME]


def client():
    """The client library, loaded once per process."""
    global _client
    with _lock:
        if _client is None:
            errors = []
            for path in _client_candidates():
                if os.sep in path and not os.path.exists(path):
                    errors.append("%s: not found" % path)
                    continue
                try:
                    lib = ctypes.CDLL(path)
                except OSError as e:
                    errors.append(str(e))
                    continue
                _declare(lib, PROTOTYPES, True)
                _declare(lib, OPTIONAL_PROTOTYPES, False)
                _client = lib
                break
            else:
                raise OSError("cannot load the qvplus client library (set QVPLUS_LIBRARY): " + "; ".join(errors))
        return _client


def transport():
    """The transport library, loaded once per process; None when it is not found."""
    global _transport
    lib = client()
    with _lock:
        if _transport is None:
            explicit = os.environ.get("VANTREL_HTTP_LIBRARY")
            if explicit:
                candidates = [explicit]
            else:
                here = Path(lib._name).parent if os.sep in lib._name else None
                candidates = []
                if here is not None:
                    candidates += [str(here / TRANSPORT_SONAME), str(here / "vantrel-http-transport" / TRANSPORT_SONAME)]
                candidates.append(TRANSPORT_SONAME)
            for path in candidates:
                if os.sep in path and not os.path.exists(path):
                    continue
                try:
                    _transport = ctypes.CDLL(path)
                    break
                except OSError:
                    continue
        return _transport


def curl_table():
    """The process-wide libcurl transport table (a pointer), or None when the
    transport library lacks vantrel_http_curl or was built without libcurl."""
    lib = transport()
    fn = getattr(lib, "vantrel_http_curl", None) if lib is not None else None
    if fn is None:
        return None
    fn.restype = ctypes.c_void_p
    fn.argtypes = []
    return fn()
