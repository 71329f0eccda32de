"""Finding, loading and declaring libpixmill through ctypes.

The library is loaded on first use, not at import, so that ``import
pixmill`` works on a machine (or a Dask client) that never converts
anything itself.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import threading
from typing import List, Optional

from ._errors import Error

_lock = threading.Lock()
_handle: Optional[ctypes.CDLL] = None
_path: Optional[str] = None

_SONAME = "libpixmill.so.1"


def _candidates() -> List[str]:
    """Where to look, in order, after PIXMILL_LIBRARY: a copy beside the
    package, then the system's search path."""
    here = os.path.dirname(os.path.abspath(__file__))
    beside = sorted(glob.glob(os.path.join(here, "libpixmill.so*")))
    # Prefer the versioned name the command and pkg-config users link to.
    beside.sort(key=lambda p: os.path.basename(p) != _SONAME)
    found = ctypes.util.find_library("pixmill")
    return beside + [_SONAME] + ([found] if found and found != _SONAME else [])


def _declare(lib: ctypes.CDLL) -> None:
    c_char_p = ctypes.c_char_p
    out = ctypes.POINTER(ctypes.c_char_p)
    i32 = ctypes.c_int32
    lib.pixmill_file.argtypes = [c_char_p, c_char_p, c_char_p, out]
    lib.pixmill_file.restype = i32
    lib.pixmill_probe.argtypes = [c_char_p, out]
    lib.pixmill_probe.restype = i32
    lib.pixmill_formats.argtypes = []
    lib.pixmill_formats.restype = c_char_p
    lib.pixmill_batch.argtypes = [c_char_p, c_char_p, c_char_p, c_char_p, i32]
    lib.pixmill_batch.restype = i32
    lib.pixmill_batch_status.argtypes = [i32, out]
    lib.pixmill_batch_status.restype = i32
    lib.pixmill_last_error.argtypes = []
    lib.pixmill_last_error.restype = c_char_p
    lib.pixmill_version.argtypes = []
    lib.pixmill_version.restype = c_char_p


def _open(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    try:
        _declare(lib)
    except AttributeError as e:
        raise Error(f"'{path}' is not libpixmill: {e}") from None
    return lib


def _load() -> ctypes.CDLL:
    global _path
    env = os.environ.get("PIXMILL_LIBRARY")
    if env:
        # An explicit choice is never replaced by another copy.
        try:
            lib = _open(env)
        except OSError as e:
            raise Error(f"cannot load PIXMILL_LIBRARY '{env}': {e}") from None
        _path = env
        return lib
    tried = []
    for cand in _candidates():
        try:
            lib = _open(cand)
        except OSError as e:
            tried.append(f"{cand}: {e}")
            continue
        _path = cand
        return lib
    raise Error("libpixmill not found (set PIXMILL_LIBRARY to its path); tried " + "; ".join(tried))


def library() -> ctypes.CDLL:
    """The loaded library, loading it on the first call."""
    global _handle
    if _handle is None:
        with _lock:
            if _handle is None:
                _handle = _load()
    return _handle


def library_path() -> Optional[str]:
    """The path or name the library was loaded from, None before loading."""
    return _path


def last_error() -> str:
    """The calling thread's message. Must be read on the thread that made the
    failing call, right after it, as the C side keeps one per thread."""
    msg: Optional[bytes] = library().pixmill_last_error()
    return msg.decode("utf-8", "backslashreplace") if msg else ""
