#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the Python module's tests with pytest.

    QVPLUS_LIBRARY=build/libvantrel-quendalplayer-plus-web-api-client.so.1 python3 python/run_tests.py [pytest args]

pytest's exit status 5 ("no tests collected") is turned into a failure with
a message: tests that silently went missing must not pass.
"""
import sys
from pathlib import Path

try:
    import pytest
except ImportError:
    sys.exit("python3-pytest is not installed for %s" % sys.executable)

here = Path(__file__).resolve().parent
rc = pytest.main(["-q", "-p", "no:cacheprovider", str(here / "tests")] + sys.argv[1:])
if rc == pytest.ExitCode.NO_TESTS_COLLECTED:
    print("no Python tests were collected from %s" % (here / "tests"), file=sys.stderr)
    sys.exit(1)
sys.exit(int(rc))
