# SPDX-License-Identifier: MIT
"""What a child process keeps of the package's clients and transports.

A fork copies the forking thread only. A lock that another thread held at
that moment would stay held in the child for ever, and a handle that another
thread was using is left there in the middle of its call. The handlers
registered here with os.register_at_fork make the child start from a known
state:

- before the fork, the forking thread takes every lock of the package that is
  held only briefly (the loader's, each client's state lock, each transport's
  lock), so that none is caught half-way; both sides let them go after it;
- in the child, each object then puts itself right (`_after_fork_in_child`):
  a client gets a fresh call lock, since the thread that held it is gone, and
  a client whose handle was inside the library at the fork can no longer be
  used there and says so.
"""
import os
import threading
import weakref
from typing import Any, List, Protocol

from . import _native


class Forkable(Protocol):
    """An object with a briefly held lock and a way to put itself right in a child."""

    def _fork_lock(self) -> Any: ...

    def _after_fork_in_child(self) -> None: ...


_registry_lock = threading.Lock()
_objects: "weakref.WeakSet[Any]" = weakref.WeakSet()
_forking: List[Forkable] = []
_held: List[Any] = []


def track(obj: Forkable) -> None:
    """Puts `obj` in the care of the fork handlers for as long as it lives."""
    with _registry_lock:
        _objects.add(obj)


def _take(lock: Any) -> None:
    lock.acquire()
    _held.append(lock)


def _before() -> None:
    _take(_registry_lock)
    _take(_native._lock)
    _forking[:] = list(_objects)
    for obj in _forking:
        _take(obj._fork_lock())


def _release_all() -> None:
    while _held:
        _held.pop().release()


def _after_in_parent() -> None:
    _release_all()
    _forking.clear()


def _after_in_child() -> None:
    # The forking thread took the locks and is the one thread of the child.
    _release_all()
    objects = list(_forking)
    _forking.clear()
    for obj in objects:
        obj._after_fork_in_child()


os.register_at_fork(before=_before, after_in_parent=_after_in_parent, after_in_child=_after_in_child)
