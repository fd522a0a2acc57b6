# SPDX-License-Identifier: MIT
"""Loading the shared libraries and declaring the C functions for ctypes.

The client library is taken, in this order, from the path recorded by the
installation (qvplus/_paths.py, written by `cmake --install`), from the path
in QVPLUS_LIBRARY, from the build folder (build/) of the source tree this
package sits in, and from the system's loader under its soname. The
transport library, needed only for the libcurl transport, is taken from the
recorded path, from VANTREL_HTTP_LIBRARY, next to the client library (in its
folder or, in a build tree, in vantrel-http-transport/ below it), or from the
system's loader.
"""
import ctypes
import os
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _paths

CLIENT_SONAME = "libvantrel-quendalplayer-plus-web-api-client.so.1"
TRANSPORT_SONAME = "libvantrel-http-transport.so.1"

_h = ctypes.c_void_p
_s = ctypes.c_char_p
_i = ctypes.c_int
_i64 = ctypes.c_int64
_d = ctypes.c_double
_out = ctypes.POINTER(ctypes.c_void_p)  # char **out_json

_Proto = Tuple[Any, Sequence[Any]]

# name: (result type, argument types), for every exported function.
PROTOTYPES: Dict[str, _Proto] = {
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
OPTIONAL_PROTOTYPES: Dict[str, _Proto] = {
    "qvplus_last_transport_error": (_i, [_h]),
    "qvplus_cancel": (_i, [_h]),
    "qvplus_set_stall_ms": (_i, [_h, _i]),
    "qvplus_session_user_id": (_s, [_h]),
    "qvplus_result_type": (_i, [_h, _s]),
    "qvplus_result_string": (_s, [_h, _s]),
    "qvplus_result_int": (_i64, [_h, _s, _i64]),
    "qvplus_result_real": (_d, [_h, _s, _d]),
    "qvplus_result_bool": (_i, [_h, _s, _i]),
    "qvplus_result_count": (ctypes.c_size_t, [_h, _s]),
    "qvplus_fake_load_routes": (_i, [_h, _s]),
    "qvplus_clone": (_h, [_h]),
    "qvplus_queue_create": (ctypes.c_void_p, [ctypes.c_uint]),
    "qvplus_queue_fd": (_i, [ctypes.c_void_p]),
    "qvplus_queue_submit": (ctypes.c_uint64, [ctypes.c_void_p, _h, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]),
    "qvplus_queue_cancel": (_i, [ctypes.c_void_p, ctypes.c_uint64]),
    "qvplus_queue_take": (_i, [ctypes.c_void_p, ctypes.c_void_p]),
    "qvplus_queue_destroy": (None, [ctypes.c_void_p]),
}

#: int (*qvplus_job_fn)(qvplus_handle *h, void *arg)
JOB_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Completion(ctypes.Structure):
    """struct qvplus_completion: a finished job of a completion queue."""
    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("id", ctypes.c_uint64),
        ("user", ctypes.c_void_p),
        ("handle", ctypes.c_void_p),
        ("rc", ctypes.c_int),
        ("result_json", ctypes.c_char_p),
        ("error", ctypes.c_char_p),
        ("http_status", ctypes.c_long),
        ("transport_error", ctypes.c_int),
    ]

# ---- The transport contract (vantrel-http.h, vantrel-http-curl.h) -------------

#: int (*request)(void *ctx, const vantrel_http_request *rq, long *http_code, char **out_err)
REQUEST_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
#: void (*request_batch)(void *ctx, size_t count, const vantrel_http_request *const *rqs, int *results,
#:                       long *http_codes, char **out_errs)
BATCH_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)
#: void (*log)(void *user, const char *line)
LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class HttpTable(ctypes.Structure):
    """struct vantrel_http: the transport table a handle borrows. A table
    built against an older form of the contract ends after `free_buf`: its
    `request_batch` is read only when `struct_size` covers it (has_batch)."""
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("abi", ctypes.c_uint32),
        ("ctx", ctypes.c_void_p),
        ("request", ctypes.c_void_p),
        ("free_buf", ctypes.c_void_p),
        ("request_batch", ctypes.c_void_p),
    ]

    def has_batch(self) -> bool:
        """VANTREL_HTTP_HAS_BATCH: `struct_size` reaches the batch entry and it is set."""
        end = HttpTable.request_batch.offset + HttpTable.request_batch.size
        return self.struct_size >= end and bool(self.request_batch)


class CurlOptions(ctypes.Structure):
    """struct vantrel_http_curl_options."""
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("ca_file", ctypes.c_char_p),
        ("ca_dir", ctypes.c_char_p),
        ("proxy", ctypes.c_char_p),
        ("log", LOG_FN),
        ("log_user", ctypes.c_void_p),
        ("retries", ctypes.c_int),
    ]


_lock = threading.Lock()
_client: Optional[ctypes.CDLL] = None
_transport: Optional[ctypes.CDLL] = None
_transport_tried = False


def _declare(lib: ctypes.CDLL, table: Dict[str, _Proto], required: bool) -> None:
    for name, (restype, argtypes) in table.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            if required:
                raise OSError("%s does not export %s" % (lib._name, name)) from None
            continue
        fn.restype = restype
        fn.argtypes = list(argtypes)


def _recorded(path: Optional[str]) -> Optional[str]:
    """A path of _paths.py, resolved against the package folder when relative."""
    if not path:
        return None
    full = Path(path) if os.path.isabs(path) else Path(__file__).resolve().parent / path
    return os.path.normpath(str(full)) if full.exists() else None


def _source_tree_build() -> Optional[Path]:
    """The build/ folder of the source tree when this package is python/qvplus in one."""
    root = Path(__file__).resolve().parent.parent.parent
    if (root / "CMakeLists.txt").exists() and (root / "python" / "qvplus").is_dir():
        return root / "build"
    return None


def client_candidates() -> List[str]:
    """The places the client library is looked for, in order."""
    found = []
    recorded = _recorded(_paths.LIBRARY)
    if recorded:
        found.append(recorded)
    explicit = os.environ.get("QVPLUS_LIBRARY")
    if explicit:
        found.append(explicit)
    build = _source_tree_build()
    if build is not None:
        found.append(str(build / CLIENT_SONAME))
    found.append(CLIENT_SONAME)
    return found


def tool_candidates() -> List[str]:
    """The places the command-line tool is looked for, in order, as the
    libraries are: the path the installation recorded, QVPLUS_TOOL, the
    source tree's build folder, PATH."""
    found = []
    recorded = _recorded(getattr(_paths, "TOOL", None))
    if recorded:
        found.append(recorded)
    explicit = os.environ.get("QVPLUS_TOOL")
    if explicit:
        found.append(explicit)
    build = _source_tree_build()
    if build is not None:
        found.append(str(build / "tools" / "qvplus" / "qvplus"))
    found.append("qvplus")
    return found


def client() -> ctypes.CDLL:
    """The client library, loaded once per process."""
    global _client
    with _lock:
        if _client is None:
            errors = []
            for path in client_candidates():
                if os.sep in path and not os.path.exists(path):
                    errors.append("%s: not found" % path)
                    if path == os.environ.get("QVPLUS_LIBRARY"):
                        break  # a path given explicitly is not silently replaced by another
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
            if _client is None:
                raise OSError("cannot load the qvplus client library (set QVPLUS_LIBRARY): " + "; ".join(errors))
        return _client


def transport() -> Optional[ctypes.CDLL]:
    """The transport library, loaded once per process; None when it is not found."""
    global _transport, _transport_tried
    lib = client()
    with _lock:
        if _transport is None and not _transport_tried:
            _transport_tried = True
            candidates = []
            recorded = _recorded(_paths.TRANSPORT_LIBRARY)
            if recorded:
                candidates.append(recorded)
            explicit = os.environ.get("VANTREL_HTTP_LIBRARY")
            if explicit:
                candidates.append(explicit)
            if os.sep in lib._name:
                here = Path(lib._name).parent
                candidates += [str(here / TRANSPORT_SONAME), str(here / "vantrel-http-transport" / TRANSPORT_SONAME)]
            candidates.append(TRANSPORT_SONAME)
            for path in candidates:
                if os.sep in path and not os.path.exists(path):
                    continue
                try:
                    found = ctypes.CDLL(path)
                except OSError:
                    continue
                _declare_transport(found)
                _transport = found
                break
        return _transport


def _declare_transport(lib: ctypes.CDLL) -> None:
    for name, restype, argtypes in (
        ("vantrel_http_curl", ctypes.c_void_p, []),
        ("vantrel_http_curl_new", ctypes.c_void_p, [ctypes.POINTER(CurlOptions)]),
        ("vantrel_http_curl_free", None, [ctypes.c_void_p]),
    ):
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes


def curl_table() -> Optional[int]:
    """The process-wide libcurl transport table (its address), or None when the
    transport library lacks vantrel_http_curl or was built without libcurl."""
    lib = transport()
    fn = getattr(lib, "vantrel_http_curl", None) if lib is not None else None
    if fn is None:
        return None
    table: Optional[int] = fn()
    return table or None
