"""Batch jobs through pixmill.batch and Job, on real directories."""
from __future__ import annotations

from pathlib import Path

import pytest
from PIL import Image

import pixmill
from conftest import gradient


def make_folder(folder: Path, count: int) -> None:
    folder.mkdir()
    for i in range(count):
        # 3:2 pictures of different sizes, each 12x8 once resized.
        gradient(12 * (i + 2), 8 * (i + 2), "RGB").save(folder / f"pic{i}.{'png' if i % 2 else 'jpg'}")
    (folder / "bad.png").write_bytes(b"not a picture")


@pytest.mark.parametrize("job", [0, 5])
def test_wait_follows_a_job_to_the_end(tmp_path, job) -> None:
    src, out = tmp_path / "in", tmp_path / "out"
    make_folder(src, 6)
    seen = []
    j = pixmill.batch(src, out, "webp", job=job, width=12, quality=70)
    assert isinstance(j, pixmill.Job) and j.id == job
    final = j.wait(progress=seen.append, interval=0.01)

    assert final["state"] == "done"
    assert (final["done"], final["total"]) == (7, 7)
    assert [f["file"] for f in final["failed"]] == ["bad.png"]
    assert final["failed"][0]["error"] == f"no decodable frame in '{src / 'bad.png'}'"
    assert seen and seen[-1] == final
    dones = [s["done"] for s in seen]
    assert dones == sorted(dones)
    assert j.status() == final

    written = 0
    for i in range(6):
        path = out / f"pic{i}.webp"
        with Image.open(path) as img:
            assert img.format == "WEBP"
            assert img.size == (12, 8)
        written += path.stat().st_size
    assert final["bytes_out"] == written
    assert not (out / "bad.webp").exists()


def test_wait_checks_its_arguments(tmp_path) -> None:
    (tmp_path / "empty").mkdir()
    j = pixmill.batch(tmp_path / "empty", tmp_path / "out", ".png", job=2)
    with pytest.raises(ValueError):
        j.wait(interval=0)
    with pytest.raises(TypeError):
        j.wait(progress="print")
    assert j.wait()["total"] == 0


def test_a_refused_start_raises_the_library_message(tmp_path) -> None:
    long_dir = tmp_path / ("d" * 1100)
    with pytest.raises(pixmill.Error) as info:
        pixmill.batch(long_dir, tmp_path / "out", "png", job=1)
    assert info.value.message
    assert not (tmp_path / "out").exists()


def test_status_of_a_slot_outside_the_table_raises(tmp_path) -> None:
    with pytest.raises(pixmill.Error) as info:
        pixmill.Job(99).status()
    assert info.value.message
