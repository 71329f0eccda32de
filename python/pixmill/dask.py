"""Converting many files over a Dask cluster (Debian: python3-distributed).

    from distributed import Client
    import pixmill.dask
    with Client("tcp://scheduler:8786") as client:
        out = pixmill.dask.convert_many(paths, "/shared/out", "webp", client=client, width=1024)
    out["failures"]   # [{"path": ..., "message": ...}, ...]

One task per file; each worker process loads libpixmill itself (through
PIXMILL_LIBRARY or its own system path), so the paths must mean the same
files on every worker, as on one machine or a shared file system.
"""
from __future__ import annotations

import os
from typing import Any, Dict, Iterable, List, Optional, Tuple

from . import PathArg
from ._options import options_json

__all__ = ["convert_many"]


def _convert_one(src: str, dst: str, options: bytes) -> Tuple[bool, Any]:
    # Runs on a worker. Library failures are results, not task errors, so
    # one bad file does not end the whole gather.
    import pixmill

    try:
        os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
        return True, pixmill._convert_checked(src, dst, options)
    except pixmill.Error as e:
        return False, e.message
    except OSError as e:
        return False, f"cannot create the output directory: {e.strerror}"


def _destination(out_dir: str, src: str, ext: str) -> str:
    stem = os.path.splitext(os.path.basename(src))[0]
    return os.path.join(out_dir, f"{stem}.{ext}")


def convert_many(
    paths: Iterable[PathArg],
    out_dir: PathArg,
    ext: str,
    client: Optional[Any] = None,
    **options: Any,
) -> Dict[str, List[Dict[str, Any]]]:
    """Converts every path into ``out_dir/<stem>.<ext>`` on the cluster's
    workers, with the options of :func:`pixmill.convert`.

    Returns ``{"results": [...], "failures": [...]}``: each result is the
    library's result JSON with "path" (the input) added, each failure is
    ``{"path", "message"}``, both in the order of ``paths``. An input whose
    output name an earlier input already takes is a failure rather than a
    race between two workers writing one file. ``client`` defaults to the
    current Dask client (``distributed.get_client()``).
    """
    if not isinstance(ext, str):
        raise TypeError(f"ext must be str, not {type(ext).__name__}")
    ext = ext[1:] if ext.startswith(".") else ext
    if not ext or "/" in ext or "\0" in ext:
        raise ValueError(f"ext must be an extension such as 'webp', not {ext!r}")
    # Checked here, before anything is sent: a TypeError is a caller's bug,
    # not a failure per file. The workers get the checked text.
    opts = options_json(options)
    out = os.fsdecode(out_dir)
    srcs = [os.fsdecode(p) for p in paths]

    failures_at: Dict[int, Dict[str, Any]] = {}
    owner: Dict[str, str] = {}
    jobs: List[Tuple[int, str, str]] = []
    for i, src in enumerate(srcs):
        dst = _destination(out, src, ext)
        if dst in owner:
            failures_at[i] = {"path": src, "message": f"output '{dst}' is already the output of '{owner[dst]}'"}
            continue
        owner[dst] = src
        jobs.append((i, src, dst))

    if client is None:
        from distributed import get_client

        try:
            client = get_client()
        except ValueError:
            raise ValueError("no Dask client: pass client= or create a distributed.Client first") from None

    results_at: Dict[int, Dict[str, Any]] = {}
    if jobs:
        futures = client.map(_convert_one, [j[1] for j in jobs], [j[2] for j in jobs],
                             options=opts, pure=False)
        for (i, src, _dst), (ok, payload) in zip(jobs, client.gather(futures)):
            if ok:
                results_at[i] = dict(payload, path=src)
            else:
                failures_at[i] = {"path": src, "message": payload}
    return {
        "results": [results_at[i] for i in sorted(results_at)],
        "failures": [failures_at[i] for i in sorted(failures_at)],
    }
