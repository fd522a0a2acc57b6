# SPDX-License-Identifier: MIT
"""Test set-up: the package from this source tree, the route server from tests/server."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(ROOT / "tests" / "server"))
