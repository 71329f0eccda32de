"""pixmill's Python functions against the real library; every output is
read back with Pillow."""
from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest
from PIL import Image

import pixmill
from conftest import gradient


def test_version_is_the_library_version() -> None:
    assert pixmill.version() == "1.0.0"
    assert pixmill.version() == pixmill.__version__


def test_formats_lists_reading_writing_and_quality() -> None:
    cat = pixmill.formats()
    for ext in ("png", "jpg", "webp", "tiff", "bmp", "gif"):
        assert ext in cat["decode"]
        assert ext in cat["encode"]
    assert cat["quality_supported"]["jpg"] == 1
    assert cat["quality_supported"]["png"] == 0
    assert set(cat["engines"]) >= {"ffmpeg", "libheif", "libraw"}


# output extension, options, expected size, Pillow's format name
CONVERSIONS = [
    ("png", {}, (40, 30), "PNG"),
    ("png", {"width": 20}, (20, 15), "PNG"),
    ("jpg", {"quality": 60, "height": 15}, (20, 15), "JPEG"),
    ("webp", {"width": 10, "height": 10}, (10, 10), "WEBP"),
    ("bmp", {}, (40, 30), "BMP"),
    ("tiff", {"dpi": 150}, (40, 30), "TIFF"),
    ("gif", {"width": 8}, (8, 6), "GIF"),
]


@pytest.mark.parametrize("ext,options,size,pil_format", CONVERSIONS, ids=[f"{c[0]}-{c[1]}" for c in CONVERSIONS])
def test_convert_writes_the_asked_format_and_size(png, tmp_path, ext, options, size, pil_format) -> None:
    dst = tmp_path / f"out.{ext}"
    result = pixmill.convert(png, dst, **options)
    assert result["ok"] == 1
    assert result["out"] == str(dst)
    assert result["bytes"] == dst.stat().st_size
    assert (result["width"], result["height"]) == size
    with Image.open(dst) as img:
        assert img.format == pil_format
        assert img.size == size


def test_convert_to_png_keeps_every_pixel(png, tmp_path) -> None:
    dst = tmp_path / "same.png"
    pixmill.convert(png, dst)
    with Image.open(png) as a, Image.open(dst) as b:
        assert list(b.convert("RGB").getdata()) == list(a.getdata())


def test_convert_keeps_transparency(tmp_path) -> None:
    src = tmp_path / "alpha.png"
    gradient(16, 8, "RGBA").save(src)
    pixmill.convert(src, tmp_path / "alpha.webp", quality=100)
    with Image.open(tmp_path / "alpha.webp") as img:
        assert img.mode == "RGBA"
        assert img.getpixel((0, 0))[3] == pytest.approx(128, abs=4)


def test_quality_reaches_the_encoder(png, tmp_path) -> None:
    low = pixmill.convert(png, tmp_path / "low.jpg", quality=5)["bytes"]
    high = pixmill.convert(png, tmp_path / "high.jpg", quality=98)["bytes"]
    assert low < high


@pytest.mark.parametrize("keep", [True, False])
def test_keep_exif_carries_the_camera_block(jpeg_with_exif, tmp_path, keep) -> None:
    dst = tmp_path / "copy.jpg"
    pixmill.convert(jpeg_with_exif, dst, keep_exif=keep)
    with Image.open(dst) as img:
        make = img.getexif().get(0x010F)
    assert make == ("PixmillTestMake" if keep else None)


def test_dpi_is_stored_in_png(png, tmp_path) -> None:
    pixmill.convert(png, tmp_path / "print.png", dpi=300)
    with Image.open(tmp_path / "print.png") as img:
        assert img.info["dpi"] == pytest.approx((300, 300), abs=0.1)


def test_options_the_library_does_not_read_are_passed_and_ignored(png, tmp_path) -> None:
    result = pixmill.convert(png, tmp_path / "o.png", width=20, icc="srgb", auto_orient=True,
                             fast=True, some_future_key={"nested": [1, 2]})
    assert (result["width"], result["height"]) == (20, 15)


def test_probe_describes_a_file(png, jpeg_with_exif) -> None:
    d = pixmill.probe(png)
    assert (d["format"], d["width"], d["height"], d["channels"]) == ("png", 40, 30, 3)
    assert d["size_bytes"] == png.stat().st_size
    assert d["exif_present"] == 0
    j = pixmill.probe(jpeg_with_exif)
    assert (j["format"], j["width"], j["height"], j["exif_present"]) == ("jpg", 48, 32, 1)


# call, expected message (with {p} for the failing path)
FAILURES = [
    (lambda d: pixmill.convert(d / "missing.png", d / "x.png"), "cannot open input '{p}'", "missing.png"),
    (lambda d: pixmill.convert(d / "bad.png", d / "x.png"), "no decodable frame in '{p}'", "bad.png"),
    (lambda d: pixmill.convert(d / "in.png", d / "x.nosuch"), "unsupported output format '.nosuch'", None),
    (lambda d: pixmill.probe(d / "missing.png"), "cannot open input '{p}'", "missing.png"),
]


@pytest.mark.parametrize("call,message,name", FAILURES)
def test_failures_raise_error_with_the_library_message(png, garbage, tmp_path, call, message, name) -> None:
    with pytest.raises(pixmill.Error) as info:
        call(tmp_path)
    expected = message.format(p=tmp_path / name) if name else message
    assert info.value.message == expected
    assert str(info.value) == expected


def test_error_is_an_exception_and_a_later_success_is_clean(png, tmp_path) -> None:
    assert issubclass(pixmill.Error, Exception)
    with pytest.raises(pixmill.Error):
        pixmill.convert(tmp_path / "missing.png", tmp_path / "x.png")
    assert pixmill.convert(png, tmp_path / "fine.png")["ok"] == 1


class BytesPath:
    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib", "pathlike-bytes"])
def test_paths_may_be_str_bytes_or_pathlike(png, tmp_path, kind) -> None:
    dst = tmp_path / "out.png"
    make = {
        "str": str,
        "bytes": os.fsencode,
        "pathlib": Path,
        "pathlike-bytes": lambda p: BytesPath(os.fsencode(p)),
    }[kind]
    assert pixmill.convert(make(png), make(dst))["out"] == str(dst)
    assert pixmill.probe(make(dst))["width"] == 40


def test_path_bytes_reach_the_file_system_unchanged(png, tmp_path) -> None:
    # Not UTF-8: the file must appear under exactly these bytes. The library
    # withholds its result text for such a name; the call still succeeds.
    dst = os.path.join(os.fsencode(tmp_path), b"caf\xe9 100%:x.png")
    assert pixmill.convert(png, dst) == {"ok": 1}
    assert os.path.exists(dst)
    with Image.open(dst) as img:
        assert img.size == (40, 30)


@pytest.mark.parametrize("path,exc", [(12, TypeError), (None, TypeError), ("a\0b.png", ValueError), (b"a\0b", ValueError)])
def test_bad_paths_are_refused_before_the_library(png, path, exc) -> None:
    with pytest.raises(exc):
        pixmill.convert(path, "out.png")
    with pytest.raises(exc):
        pixmill.probe(path)


def test_each_thread_gets_its_own_message(png, tmp_path) -> None:
    # The library keeps one message per thread; a Python thread must read
    # its own right after its own call.
    problems = []

    def work(n: int) -> None:
        for i in range(15):
            missing = tmp_path / f"missing-{n}-{i}.png"
            try:
                pixmill.convert(missing, tmp_path / f"x-{n}.png")
            except pixmill.Error as e:
                if e.message != f"cannot open input '{missing}'":
                    problems.append(e.message)
            pixmill.convert(png, tmp_path / f"ok-{n}-{i}.bmp", width=10)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []
    assert len(list(tmp_path.glob("ok-*.bmp"))) == 60
