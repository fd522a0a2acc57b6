#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the Python package's tests with pytest.

    python3 python/run_tests.py [--build DIR] [pytest args]

--build DIR takes the libraries from that build folder (QVPLUS_LIBRARY and
VANTREL_HTTP_LIBRARY, unless set) and lets the install test install it.
When the interpreter running this has no pytest (a pyenv or other
interpreter), the tests are run by the system's /usr/bin/python3 instead,
which says so. pytest's exit status 5 ("no tests collected") is turned into
a failure: tests that silently went missing must not pass.
"""
import os
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
args = sys.argv[1:]
if args[:1] == ["--build"] and len(args) >= 2:
    build = Path(args[1]).resolve()
    args = args[2:]
    os.environ.setdefault("QVPLUS_BUILD_DIR", str(build))
    os.environ.setdefault("QVPLUS_LIBRARY", str(build / "libvantrel-quendalplayer-plus-web-api-client.so.1"))
    os.environ.setdefault("VANTREL_HTTP_LIBRARY",
                          str(build / "vantrel-http-transport" / "libvantrel-http-transport.so.1"))
    os.environ.setdefault("QVPLUS_TOOL", str(build / "tools" / "qvplus" / "qvplus"))

try:
    import pytest
except ImportError:
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        print("run_tests: pytest is not installed for %s; running the tests with %s" % (sys.executable, system),
              file=sys.stderr)
        os.execv(system, [system, str(Path(__file__).resolve())] + args)
    sys.exit("python3-pytest is not installed for %s" % sys.executable)

rc = pytest.main(["-q", "-p", "no:cacheprovider", str(here / "tests")] + args)
if rc == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("no Python tests were collected from %s" % (here / "tests"), file=sys.stderr)
    sys.exit(1)
sys.exit(int(rc))
