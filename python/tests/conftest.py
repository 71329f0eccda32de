"""Fixtures for the Python package's tests: the real built library and
pictures made here with Pillow."""
from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
REPO = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))

# Run by hand after a build, the tests use that build's library.
if not os.environ.get("PIXMILL_LIBRARY") and (REPO / "build" / "libpixmill.so").exists():
    os.environ["PIXMILL_LIBRARY"] = str(REPO / "build" / "libpixmill.so")

from PIL import Image  # noqa: E402


def gradient(width: int, height: int, mode: str = "RGB") -> Image.Image:
    """A picture whose every pixel differs, so a lost or moved row shows."""
    img = Image.new(mode, (width, height))
    px = img.load()
    for y in range(height):
        for x in range(width):
            rgb = (x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), (x + y) * 7 % 256)
            px[x, y] = rgb + ((128 + x) % 256,) if mode == "RGBA" else rgb
    return img


@pytest.fixture
def png(tmp_path: Path) -> Path:
    path = tmp_path / "in.png"
    gradient(40, 30).save(path)
    return path


@pytest.fixture
def jpeg_with_exif(tmp_path: Path) -> Path:
    path = tmp_path / "camera.jpg"
    exif = Image.Exif()
    exif[0x010F] = "PixmillTestMake"  # Make
    exif[0x0110] = "Model 7"  # Model
    gradient(48, 32).save(path, quality=90, exif=exif)
    return path


@pytest.fixture
def garbage(tmp_path: Path) -> Path:
    path = tmp_path / "bad.png"
    path.write_bytes(b"this is not a picture\n")
    return path
