# SPDX-License-Identifier: MIT
"""Python interface to the qvplus client library, over its C ABI (ctypes only).

    import qvplus
    with qvplus.Client("fake", base_url="https://catalog.example.test") as c:
        c.fake_add_route("GET", "https://catalog.example.test/title?id=tt0133093&format=json",
                         body={"ok": True, "title": "The Demo"})
        print(c.title("tt0133093")["title"])

Client is safe to share between threads; AsyncClient offers the same methods
as coroutines; CurlTransport is the libcurl transport with options (CA file
or folder, proxy, retries, a log). The library is looked up at the path the
installation recorded, at QVPLUS_LIBRARY, in the source tree's build/ folder,
then by the system's loader; see qvplus._native.
"""
from .aio import AsyncClient
from .client import (AUTH_JWT, AUTH_NONE, AUTH_PASSWORD, Client, JSONObject, abi_version, curl_available,
                     resize_image_url, version)
from .errors import (ERRORS, ArgumentOverflow, AuthError, CacheIOError, ClientClosed, HttpError, InvalidArgument,
                     NoTransport, NotArmed, NotFound, OutOfMemory, ParseError, QvplusError, TransportError,
                     UpstreamError, error_for)
from .transport import CurlTransport

__all__ = [
    "Client", "AsyncClient", "CurlTransport", "JSONObject",
    "version", "abi_version", "curl_available", "resize_image_url",
    "AUTH_JWT", "AUTH_PASSWORD", "AUTH_NONE",
    "QvplusError", "InvalidArgument", "ArgumentOverflow", "ClientClosed", "NoTransport", "TransportError",
    "AuthError", "NotFound", "UpstreamError", "HttpError", "ParseError", "OutOfMemory", "NotArmed",
    "CacheIOError", "ERRORS", "error_for",
]
