"""Still-image conversion through libpixmill, in plain Python (ctypes).

    import pixmill
    info = pixmill.convert("photo.JPG", "photo.webp", quality=80, width=1024)
    pixmill.probe("photo.webp")["width"]        # 1024

The library is found through the environment variable PIXMILL_LIBRARY, then
a ``libpixmill.so*`` beside this package, then the system's library path
(``libpixmill.so.1``). Failures raise :class:`pixmill.Error` with the
library's own message; wrong arguments raise TypeError or ValueError before
the library is called.

Paths may be str, bytes or os.PathLike; they reach the library as the
file system's bytes (``os.fsencode``).
"""
from __future__ import annotations

import ctypes
import json
import os
import time
from typing import Any, Callable, Dict, Optional, Union

from . import _lib
from ._errors import Error
from ._options import options_json

__all__ = ["Error", "Job", "batch", "convert", "formats", "probe", "version", "PathArg"]
__version__ = "1.0.0"

PathArg = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
"""Anything ``os.fsencode`` takes."""

JOB_SLOTS = 16


def _path_bytes(name: str, path: Any) -> bytes:
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise TypeError(f"{name} must be str, bytes or os.PathLike, not {type(path).__name__}") from None
    if b"\0" in raw:
        raise ValueError(f"{name} contains a NUL byte")
    return raw


def _json(text: Optional[bytes]) -> Dict[str, Any]:
    # ctypes has already copied the text out of the library's per-thread
    # buffer; parsing the copy is safe whatever runs next.
    if text is None:
        return {}
    doc = json.loads(text)
    if not isinstance(doc, dict):
        raise Error("the library gave a text that is not a JSON object")
    return doc


def _fail(default: str) -> Error:
    msg = _lib.last_error()
    return Error(msg if msg else default)


def convert(
    src: PathArg,
    dst: PathArg,
    *,
    quality: Optional[int] = None,
    width: Optional[int] = None,
    height: Optional[int] = None,
    keep_exif: bool = False,
    dpi: Optional[int] = None,
    color_profile: Optional[str] = None,
    icc: Optional[str] = None,
    auto_orient: bool = False,
    fast: bool = False,
    max_pixels: Optional[int] = None,
    hdr: Optional[str] = None,
    palette: Optional[str] = None,
    dither: bool = False,
    lossless: bool = False,
    progressive: bool = False,
    **extra: Any,
) -> Dict[str, Any]:
    """Converts ``src`` into ``dst``; the format follows ``dst``'s extension.

    Returns the library's result: ``{"ok", "out", "bytes", "width",
    "height", "format", "ms"}``. ``quality`` is 1..100; ``width``/``height``
    ask for a resize (a missing side follows the aspect ratio); ``dpi`` is
    stored in png/tiff outputs; ``color_profile`` is "keep" or "display_p3"
    (heic/avif); ``icc`` is "keep", "srgb" or "drop"; ``auto_orient``
    turns the picture upright by its EXIF orientation; ``max_pixels`` is the
    pixel ceiling (0: none); ``hdr`` is "fixed", "srgb" or "auto" for
    Radiance inputs; ``palette="adaptive"`` (with ``dither``) builds a GIF
    palette from the picture; ``lossless`` (webp, jxl, avif) and
    ``progressive`` (jpeg) pick those codings. Further keyword
    arguments become option keys as they are (booleans as 1/0).
    When the library cannot write its result text (an output path that is
    not UTF-8) the conversion still counts and ``{"ok": 1}`` is returned.
    """
    options = dict(extra)
    options.update(quality=quality, width=width, height=height, keep_exif=keep_exif, dpi=dpi,
                   color_profile=color_profile, icc=icc, auto_orient=auto_orient, fast=fast,
                   max_pixels=max_pixels, hdr=hdr, palette=palette, dither=dither, lossless=lossless,
                   progressive=progressive)
    return _convert_checked(src, dst, options_json(options))


def _convert_checked(src: PathArg, dst: PathArg, opts: bytes) -> Dict[str, Any]:
    """convert() once its options are a checked JSON text."""
    src_b = _path_bytes("src", src)
    dst_b = _path_bytes("dst", dst)
    lib = _lib.library()
    result = ctypes.c_char_p()
    if not lib.pixmill_file(src_b, dst_b, opts, ctypes.byref(result)):
        raise _fail("conversion failed")
    return _json(result.value) if result.value is not None else {"ok": 1}


def probe(path: PathArg) -> Dict[str, Any]:
    """Describes one file: ``{"format", "width", "height", "channels",
    "bit_depth", "exif_present", "color_profile", "size_bytes", "engine",
    "make", "model"}``."""
    path_b = _path_bytes("path", path)
    lib = _lib.library()
    result = ctypes.c_char_p()
    if not lib.pixmill_probe(path_b, ctypes.byref(result)) or result.value is None:
        raise _fail("the description could not be written")
    return _json(result.value)


def formats() -> Dict[str, Any]:
    """What this build reads and writes, which outputs honour quality, and
    the engine versions."""
    return _json(_lib.library().pixmill_formats())


def version() -> str:
    """The library's version, such as "1.0.0"."""
    text: Optional[bytes] = _lib.library().pixmill_version()
    return text.decode("ascii") if text else ""


class Job:
    """A running or finished batch job in one of the library's 16 slots."""

    __slots__ = ("id",)

    def __init__(self, job_id: int) -> None:
        self.id = job_id

    def __repr__(self) -> str:
        return f"pixmill.Job({self.id})"

    def status(self) -> Dict[str, Any]:
        """``{"done", "total", "state", "bytes_out", "failed": [{"file", "error"}]}``;
        ``state`` is "running" or "done"."""
        result = ctypes.c_char_p()
        if not _lib.library().pixmill_batch_status(self.id, ctypes.byref(result)) or result.value is None:
            raise _fail("the status document could not be made")
        return _json(result.value)

    def wait(
        self,
        progress: Optional[Callable[[Dict[str, Any]], Any]] = None,
        interval: float = 0.1,
        timeout: Optional[float] = None,
    ) -> Dict[str, Any]:
        """Polls every ``interval`` seconds until the job is done and returns
        its final status. ``progress`` is called with every status read,
        the last call with the final one. With ``timeout`` (seconds), raises
        TimeoutError if the job is still running by then; the job goes on."""
        if isinstance(interval, bool) or not isinstance(interval, (int, float)):
            raise TypeError(f"interval must be a number, not {type(interval).__name__}")
        if not interval > 0:
            raise ValueError(f"interval must be > 0, not {interval}")
        if progress is not None and not callable(progress):
            raise TypeError("progress must be callable")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            st = self.status()
            if progress is not None:
                progress(st)
            if st.get("state") != "running":
                return st
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"batch job {self.id} still running after {timeout} s")
            time.sleep(interval)


def batch(
    in_dir: PathArg,
    out_dir: PathArg,
    ext: Union[str, bytes],
    *,
    job: int = 0,
    threads: Optional[int] = None,
    **options: Any,
) -> Job:
    """Starts converting every entry of ``in_dir`` into ``out_dir/<stem>.<ext>``
    in the background, in job slot ``job`` (0..15), and returns the
    :class:`Job`. ``options`` are those of :func:`convert`; ``threads`` is
    passed as the "threads" option key."""
    if isinstance(job, bool) or not isinstance(job, int):
        raise TypeError(f"job must be an int, not {type(job).__name__}")
    if not 0 <= job < JOB_SLOTS:
        raise ValueError(f"job must be 0..{JOB_SLOTS - 1}, not {job}")
    if isinstance(ext, str):
        ext_b = ext.encode("utf-8")
    elif isinstance(ext, bytes):
        ext_b = ext
    else:
        raise TypeError(f"ext must be str or bytes, not {type(ext).__name__}")
    if b"\0" in ext_b:
        raise ValueError("ext contains a NUL byte")
    opts = options_json(dict(options, threads=threads))
    in_b = _path_bytes("in_dir", in_dir)
    out_b = _path_bytes("out_dir", out_dir)
    lib = _lib.library()
    started = lib.pixmill_batch(in_b, out_b, ext_b, opts, job)
    # A start of job 0 also returns 0: the message tells success from failure.
    msg = _lib.last_error()
    if msg:
        raise Error(msg)
    if started != job:
        raise Error("the job could not be started")
    return Job(job)
