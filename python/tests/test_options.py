"""Argument checks happen in Python, before the library is called: the
library itself would quietly read a wrong value as a default."""
from __future__ import annotations

import json
import math

import pytest

import pixmill
from pixmill._options import options_json

# keyword arguments, the exception convert() must raise
REFUSED = [
    ({"quality": "80"}, TypeError),
    ({"quality": True}, TypeError),
    ({"quality": 80.0}, TypeError),
    ({"quality": 0}, ValueError),
    ({"quality": 101}, ValueError),
    ({"width": -1}, ValueError),
    ({"width": 1.5}, TypeError),
    ({"height": "10"}, TypeError),
    ({"height": False}, TypeError),
    ({"dpi": -300}, ValueError),
    ({"keep_exif": 1}, TypeError),
    ({"keep_exif": None}, TypeError),
    ({"auto_orient": "yes"}, TypeError),
    ({"fast": 0}, TypeError),
    ({"icc": "sRGB"}, ValueError),
    ({"max_pixels": -1}, ValueError),
    ({"max_pixels": "1e6"}, TypeError),
    ({"hdr": "bright"}, ValueError),
    ({"palette": "web"}, ValueError),
    ({"dither": 1}, TypeError),
    ({"lossless": "yes"}, TypeError),
    ({"progressive": 1}, TypeError),
    ({"icc": 1}, TypeError),
    ({"color_profile": "p3"}, ValueError),
    ({"color_profile": b"keep"}, TypeError),
    ({"threads": -1}, ValueError),
    ({"some_future_key": math.nan}, ValueError),
    ({"some_future_key": object()}, TypeError),
]


@pytest.mark.parametrize("kwargs,exc", REFUSED, ids=[repr(r[0]) for r in REFUSED])
def test_wrong_options_raise_before_any_file_is_touched(png, tmp_path, kwargs, exc) -> None:
    dst = tmp_path / "never.png"
    with pytest.raises(exc) as info:
        pixmill.convert(png, dst, **kwargs)
    assert not isinstance(info.value, pixmill.Error)
    assert not dst.exists()


@pytest.mark.parametrize("kwargs,exc", REFUSED[:6], ids=[repr(r[0]) for r in REFUSED[:6]])
def test_batch_checks_the_same_options(png, tmp_path, kwargs, exc) -> None:
    with pytest.raises(exc):
        pixmill.batch(tmp_path, tmp_path / "out", "png", job=9, **kwargs)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("job,exc", [(16, ValueError), (-1, ValueError), (True, TypeError), ("1", TypeError)])
def test_batch_job_slot_is_checked(tmp_path, job, exc) -> None:
    with pytest.raises(exc):
        pixmill.batch(tmp_path, tmp_path / "out", "png", job=job)


@pytest.mark.parametrize("threads,exc", [(-1, ValueError), (2.0, TypeError), (True, TypeError)])
def test_batch_threads_is_checked(tmp_path, threads, exc) -> None:
    with pytest.raises(exc):
        pixmill.batch(tmp_path, tmp_path / "out", "png", threads=threads)


# options, the JSON object the library receives
ENCODED = [
    ({}, {}),
    ({"quality": 1, "width": 0, "height": 7}, {"quality": 1, "width": 0, "height": 7}),
    # Flags go as numbers, since the library reads a JSON true as 0; a
    # False flag or a None option is left out.
    ({"keep_exif": True, "auto_orient": False, "fast": True}, {"keep_exif": 1, "fast": 1}),
    ({"quality": None, "dpi": None, "icc": None, "color_profile": None}, {}),
    ({"icc": "drop", "color_profile": "display_p3", "threads": 3}, {"icc": "drop", "color_profile": "display_p3", "threads": 3}),
    ({"sharpen": 0.5, "tags": ["a", "é"], "strip": True}, {"sharpen": 0.5, "tags": ["a", "é"], "strip": 1}),
]


@pytest.mark.parametrize("options,expected", ENCODED)
def test_options_become_the_json_object(options, expected) -> None:
    text = options_json(options)
    assert isinstance(text, bytes)
    assert json.loads(text) == expected


def test_new_options_reach_the_library(png, tmp_path) -> None:
    from PIL import Image

    lossless = tmp_path / "l.webp"
    pixmill.convert(png, lossless, lossless=True)
    with Image.open(png) as a, Image.open(lossless) as b:
        assert list(a.convert("RGB").getdata()) == list(b.convert("RGB").getdata())
    with pytest.raises(pixmill.Error, match=r"^picture too large: .* exceeds 10 pixels \(option max_pixels\)$"):
        pixmill.convert(png, tmp_path / "never.png", max_pixels=10)
    prog = tmp_path / "p.jpg"
    pixmill.convert(png, prog, progressive=True)
    assert b"\xff\xc2" in prog.read_bytes()
