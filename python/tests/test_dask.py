"""pixmill.dask.convert_many on a real two-process local cluster, bound to
the loopback address only."""
from __future__ import annotations

import logging
import os
from pathlib import Path

import pytest
from PIL import Image

from conftest import PYTHON_DIR, gradient

distributed = pytest.importorskip("distributed")

import pixmill  # noqa: E402
import pixmill.dask  # noqa: E402


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    # Worker processes import pixmill from this checkout and load the
    # library named by PIXMILL_LIBRARY themselves.
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (str(PYTHON_DIR), old) if p)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                      dashboard_address=None, silence_logs=logging.ERROR,
                                      local_directory=str(tmp_path_factory.mktemp("dask"))) as cluster, \
                distributed.Client(cluster) as c:
            yield c
    finally:
        if old is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = old


def test_convert_many_spreads_files_over_the_workers(client, tmp_path) -> None:
    src = tmp_path / "in"
    src.mkdir()
    paths = []
    for i in range(12):
        p = src / f"pic{i:02d}.{'png' if i % 3 else 'jpg'}"
        gradient(30 + 3 * i, 20 + 2 * i).save(p)
        paths.append(p)
    bad = src / "broken.png"
    bad.write_bytes(b"\x89PNG\r\n\x1a\n but nothing else")
    paths.insert(5, bad)
    # Two inputs with one stem would write one output from two workers.
    twin = src / "pic03.bmp"
    gradient(9, 6).save(twin)
    paths.append(twin)

    out = tmp_path / "out" / "nested"
    got = pixmill.dask.convert_many(paths, out, ".webp", client=client, width=15, quality=80)

    assert [f["path"] for f in got["failures"]] == [str(bad), str(twin)]
    assert got["failures"][0]["message"].endswith(f"'{bad}'")
    assert "pic03.webp" in got["failures"][1]["message"]
    assert not (out / "broken.webp").exists()

    assert [r["path"] for r in got["results"]] == [str(p) for p in paths if p not in (bad, twin)]
    for r in got["results"]:
        dst = Path(r["out"])
        assert dst.parent == out
        assert (r["width"], r["height"]) == (15, 10)
        assert r["bytes"] == dst.stat().st_size
        with Image.open(dst) as img:
            assert img.format == "WEBP" and img.size == (15, 10)

    # The work ran in the worker processes, each with its own library.
    loaded = client.run(lambda: (os.getpid(), __import__("pixmill")._lib.library_path()))
    pids = {pid for pid, lib in loaded.values() if lib}
    assert pids and os.getpid() not in pids


def test_options_are_checked_before_anything_is_sent(client, tmp_path) -> None:
    with pytest.raises(TypeError):
        pixmill.dask.convert_many([tmp_path / "a.png"], tmp_path / "out", "png", client=client, quality="80")
    assert not (tmp_path / "out").exists()


def test_default_client_is_the_current_one(client, tmp_path) -> None:
    src = tmp_path / "one.png"
    gradient(8, 8).save(src)
    got = pixmill.dask.convert_many([str(src)], str(tmp_path), "bmp")
    assert got["failures"] == []
    with Image.open(tmp_path / "one.bmp") as img:
        assert img.size == (8, 8)
