# SPDX-License-Identifier: MIT
"""Checks that turn Python arguments into the C values of the library's
functions: an integer never wraps, text never carries a NUL, a value of the
wrong type is refused instead of being converted."""
import json
import numbers
import operator
import os
from typing import Any, Optional, Union

from .errors import ArgumentOverflow, InvalidArgument

INT_MIN = -(2 ** 31)
INT_MAX = 2 ** 31 - 1
INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1


def _integer(name: str, value: object, lo: int, hi: int, ctype: str) -> int:
    if isinstance(value, float):
        raise TypeError("%s must be an integer, not float" % name)
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None
    if not lo <= number <= hi:
        raise ArgumentOverflow("%s %d does not fit a C %s (%d to %d)" % (name, number, ctype, lo, hi))
    return number


def c_int(name: str, value: object) -> int:
    """`value` as a C int."""
    return _integer(name, value, INT_MIN, INT_MAX, "int")


def c_int64(name: str, value: object) -> int:
    """`value` as a C int64_t."""
    return _integer(name, value, INT64_MIN, INT64_MAX, "int64_t")


def c_bool(name: str, value: object) -> int:
    """A flag (bool, or an integer: non-zero is true) as a C int of 0 or 1."""
    if isinstance(value, float):
        raise TypeError("%s must be a bool, not float" % name)
    try:
        return 1 if operator.index(value) else 0  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be a bool, not %s" % (name, type(value).__name__)) from None


def c_double(name: str, value: object) -> float:
    """A real number as a C double (NaN and infinities are left to the library to judge)."""
    if not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    return float(value)


def _no_nul(name: str, raw: bytes) -> bytes:
    if b"\0" in raw:
        raise InvalidArgument("%s contains a NUL character" % name)
    return raw


def text_arg(name: str, value: object, optional: bool = False) -> Optional[bytes]:
    """Text as the UTF-8 C string the library takes; None stays NULL when `optional`."""
    if value is None:
        if optional:
            return None
        raise TypeError("%s is required (a str), not None" % name)
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (name, type(value).__name__))
    try:
        raw = value.encode("utf-8")
    except UnicodeEncodeError as e:  # lone surrogates
        raise InvalidArgument("%s is not valid Unicode text: %s" % (name, e)) from None
    return _no_nul(name, raw)


def path_arg(name: str, value: Union[None, str, bytes, "os.PathLike[Any]"]) -> Optional[bytes]:
    """A file system path (str, bytes or path object) as a C string; None stays NULL."""
    if value is None:
        return None
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %s" % (name, type(value).__name__))
    return _no_nul(name, os.fsencode(value))


def json_arg(name: str, value: object) -> Optional[bytes]:
    """A JSON argument: text as given, any other Python value serialised; None stays NULL."""
    if value is None or isinstance(value, str):
        return text_arg(name, value, optional=True)
    try:
        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise TypeError("%s cannot be sent as JSON: %s" % (name, e)) from None
    return text_arg(name, text)
