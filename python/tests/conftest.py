# SPDX-License-Identifier: MIT
"""Test set-up: the package from this source tree, the test servers, a client
on the fake transport."""
import sys
from pathlib import Path
from typing import Iterator

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "server"))

import qvplus  # noqa: E402

CAT = "https://cat.test"


@pytest.fixture
def fake() -> Iterator[qvplus.Client]:
    """A client on the fake transport with one title route (tt1)."""
    with qvplus.Client("fake", base_url=CAT) as c:
        c.fake_add_route("GET", CAT + "/title?id=tt1&format=json", body={"ok": True, "title": "One"})
        yield c


needs_curl = pytest.mark.skipif(not qvplus.curl_available(), reason="the transport library has no libcurl transport")


from qvplus.testing import qvplus_serve  # noqa: E402,F401  (the fixture, for the tests that serve routes)
