# SPDX-License-Identifier: MIT
"""Python interface to the qvplus client library, over its C ABI (ctypes only).

    import qvplus
    with qvplus.Client("fake", base_url="https://catalog.example.test") as c:
        c.fake_add_route("GET", "https://catalog.example.test/title?id=tt0133093&format=json",
                         body={"ok": True, "title": "The Demo"})
        print(c.title("tt0133093")["title"])

The library is looked up at QVPLUS_LIBRARY, then in the source tree's build/
folder, then by the system's loader; see qvplus._native.
"""
from .client import (AUTH_JWT, AUTH_NONE, AUTH_PASSWORD, Client, abi_version, curl_available,
                     resize_image_url, version)
from .errors import (ERRORS, AuthError, CacheIOError, HttpError, InvalidArgument, NoTransport, NotArmed,
                     NotFound, OutOfMemory, ParseError, QvplusError, TransportError, UpstreamError, error_for)

__all__ = [
    "Client", "version", "abi_version", "curl_available", "resize_image_url",
    "AUTH_JWT", "AUTH_PASSWORD", "AUTH_NONE",
    "QvplusError", "InvalidArgument", "NoTransport", "TransportError", "AuthError", "NotFound",
    "UpstreamError", "HttpError", "ParseError", "OutOfMemory", "NotArmed", "CacheIOError",
    "ERRORS", "error_for",
]
