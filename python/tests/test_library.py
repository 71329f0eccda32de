"""Finding the library, and installing the package with pip, each in a
fresh interpreter so that nothing is already loaded."""
from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PYTHON_DIR

LIBRARY = Path(os.environ["PIXMILL_LIBRARY"]).resolve()

SHOW = "import pixmill, pixmill._lib as l; print(pixmill.version()); print(l.library_path())"


def run_python(code: str, env_changes: dict, pythonpath: Path) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("PIXMILL_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(env_changes)
    env["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


@pytest.fixture
def package_copy(tmp_path) -> Path:
    """The package alone in a directory of its own, with no library beside it."""
    shutil.copytree(PYTHON_DIR / "pixmill", tmp_path / "site" / "pixmill")
    return tmp_path / "site"


def test_environment_variable_comes_first(package_copy) -> None:
    # A decoy beside the package would win if PIXMILL_LIBRARY were not first.
    (package_copy / "pixmill" / "libpixmill.so.1").write_bytes(b"not a library")
    r = run_python(SHOW, {"PIXMILL_LIBRARY": str(LIBRARY)}, package_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1.0.0", str(LIBRARY)]


def test_a_library_beside_the_package_is_found(package_copy) -> None:
    beside = package_copy / "pixmill" / "libpixmill.so.1"
    beside.symlink_to(LIBRARY)
    r = run_python(SHOW, {}, package_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1.0.0", str(beside)]


def test_the_system_search_path_comes_last(package_copy) -> None:
    r = run_python(SHOW, {"LD_LIBRARY_PATH": str(LIBRARY.parent)}, package_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1.0.0", "libpixmill.so.1"]


@pytest.mark.parametrize("value,message", [
    ("/nonexistent/libpixmill.so", "cannot load PIXMILL_LIBRARY '/nonexistent/libpixmill.so'"),
    (ctypes.util.find_library("m"), "is not libpixmill"),
])
def test_a_wrong_environment_variable_is_an_error(package_copy, value, message) -> None:
    code = "import pixmill\ntry:\n    pixmill.version()\nexcept pixmill.Error as e:\n    print(e.message)\n"
    r = run_python(code, {"PIXMILL_LIBRARY": value}, package_copy)
    assert r.returncode == 0, r.stderr
    assert message in r.stdout


def test_import_needs_no_library(package_copy) -> None:
    r = run_python("import pixmill, pixmill.dask; print(pixmill._lib.library_path())", {}, package_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None"


def test_pip_installs_the_package_offline(tmp_path) -> None:
    # Built from a copy: an in-tree build would leave build/ and egg-info
    # in the repository.
    src = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, src, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    target = tmp_path / "target"
    r = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", "--no-cache-dir",
         "--disable-pip-version-check", "--root-user-action=ignore", "--target", str(target), str(src)],
        capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (target / "pixmill" / "py.typed").exists()
    assert (target / "pixmill" / "dask.py").exists()
    assert not (target / "tests").exists()
    r = run_python(SHOW, {"PIXMILL_LIBRARY": str(LIBRARY)}, target)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0] == "1.0.0"
