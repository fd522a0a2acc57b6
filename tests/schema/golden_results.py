# SPDX-License-Identifier: MIT
"""The results that the differential test's golden files pin, by operation.

A golden file is a list of cases; each step names the call ("home(0,0)",
"second handle: detail_files(...)") and gives its code and the text of the
result slot after it ("<same as before>" repeats the one above). Every step of
an operation that leaves a result, with code 0 and a non-empty slot, yields
that result.
"""
import re
from pathlib import Path

STEP = re.compile(r'^step "(?:second handle: )?([a-z_]+)\(')


ESCAPES = {"\\": b"\\", '"': b'"', "n": b"\n", "r": b"\r", "t": b"\t"}


def _unquote(text):
    r"""The bytes of a quoted golden text: printable ASCII as it is, \\, \", \n,
    \r, \t, and \xNN for every other byte."""
    out = bytearray()
    i = 1
    while i < len(text) - 1:
        c = text[i]
        if c == "\\":
            n = text[i + 1]
            if n == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out += ESCAPES[n]
            i += 2
            continue
        out += c.encode("ascii")
        i += 1
    return bytes(out).decode("utf-8")


def golden_results(golden_dir, operations):
    """Yields (file name, line, operation, result text) for every result."""
    for path in sorted(Path(golden_dir).glob("*.txt")):
        op = None
        rc = None
        previous = ""
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if line.startswith("=== "):
                previous = ""
                op = None
                continue
            if line.startswith("step "):
                m = STEP.match(line)
                op = m.group(1) if m and m.group(1) in operations else None
                rc = None
                continue
            if line.startswith("  rc "):
                rc = int(line[5:])
                continue
            if line.startswith("  result "):
                text = line[len("  result "):]
                if text.startswith("<") and text != "<same as before>":
                    previous = None  # too long to be written out: only its hash is pinned
                elif text != "<same as before>":
                    previous = _unquote(text)
                if op and rc == 0 and previous:
                    yield path.name, number, op, previous
