# SPDX-License-Identifier: MIT
"""Where the libraries and the command-line tool were installed, written by
the installation.

In the source tree all are None. `cmake --install` puts a copy of this file
beside the package with the installed libraries' paths, relative to this
folder when the libraries live under the same prefix (so that the prefix can
be moved or staged), absolute otherwise.
"""
from typing import Optional

LIBRARY: Optional[str] = None
TRANSPORT_LIBRARY: Optional[str] = None
TOOL: Optional[str] = None
