#!/usr/bin/env python3
"""Writes RESULTS.md from what bench/peers.sh gathered.

usage: peers_report.py DATA_DIR "TASK..."

DATA_DIR holds machine.tsv and, per task, TASK.title, TASK.unit, TASK.rows
(label, status, command, output), TASK.mem (label, ok|failed, peak KiB,
output facts or the first line of the failure) and TASK.json (hyperfine's
export). Nothing here is measured; it only arranges the figures.
"""
import json
import os
import statistics
import sys


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def fmt_time(s):
    ms = s * 1000.0
    if ms < 10:
        return f"{ms:.2f} ms"
    if ms < 1000:
        return f"{ms:.0f} ms"
    return f"{s:.2f} s"


def fmt_mem(kib):
    try:
        return f"{int(kib) / 1024:.0f} MiB"
    except ValueError:
        return "?"


def main():
    data, tasks = sys.argv[1], sys.argv[2].split()
    machine = {}
    tools = []
    for fields in read_tsv(os.path.join(data, "machine.tsv")):
        if fields[0] == "tool":
            tools.append((fields[1], fields[2] if len(fields) > 2 else ""))
        else:
            machine[fields[0]] = fields[1:]

    def m(key, i=0):
        v = machine.get(key, [])
        return v[i] if len(v) > i else ""

    work, inputs, repo = m("paths", 0), m("paths", 1), m("paths", 2)

    def shorten(cmd):
        return cmd.replace(work, "$WORK").replace(inputs, "$INPUTS").replace(repo + "/", "")

    out = []
    w = out.append
    w("# pixmill beside other image tools")
    w("")
    if m("note"):
        w(f"**{m('note')}**")
        w("")
    w(f"Made by `bench/peers.sh` (`make peers`) on {m('date')}. Inputs: {m('inputs')}.")
    w("")
    w(f"Each time is the median of hyperfine runs without a shell (`-N`, one warm-up, at least "
      f"{m('runs', 0)} runs per single-file command and {m('runs', 1)} per batch), whole commands "
      "from process start to exit; \"× fastest\" divides by the fastest median of the same table. "
      "Peak memory is the maximum resident set of one extra run under `/usr/bin/time -f %M`; for "
      "rows run through `xargs` it is that of the largest single process, not the sum. Every tool "
      "runs at its defaults apart from the size and quality asked for, so resampling filters and "
      "encoder effort differ; the output column shows what each one made.")
    w("")
    w("## Machine")
    w("")
    w(f"- {m('nproc')} cores (nproc), {m('cpu')}")
    w(f"- {m('memory')} memory, kernel {m('kernel')}")
    w(f"- load average when the run ended: {m('load')}")
    if m("missing"):
        w(f"- not installed, so left out: {m('missing')}")
    w("")
    w("## Versions")
    w("")
    w("| tool | version |")
    w("|---|---|")
    for name, ver in tools:
        w(f"| {name} | {ver} |")
    w("")

    for task in tasks:
        title_path = os.path.join(data, f"{task}.title")
        if not os.path.exists(title_path):
            continue
        with open(title_path, encoding="utf-8") as f:
            title = f.read().strip()
        with open(os.path.join(data, f"{task}.unit"), encoding="utf-8") as f:
            unit = f.read().strip()
        rows = read_tsv(os.path.join(data, f"{task}.rows"))
        mem = {r[0]: r for r in read_tsv(os.path.join(data, f"{task}.mem"))}
        timed = {}
        json_path = os.path.join(data, f"{task}.json")
        if os.path.exists(json_path):
            with open(json_path, encoding="utf-8") as f:
                for r in json.load(f)["results"]:
                    timed[r["command"]] = r
        fastest = min((r["median"] for r in timed.values()), default=None)
        count = int(m("batch_count") or 0) if unit == "files" else None

        w(f"## {title}")
        w("")
        if unit == "files":
            w("| command | median | files/s | × fastest | σ | runs | peak memory | output |")
            w("|---|---|---|---|---|---|---|---|")
        else:
            w("| command | median | × fastest | σ | runs | peak memory | output |")
            w("|---|---|---|---|---|---|---|")
        for label, status, cmd, _output in (r + [""] * (4 - len(r)) for r in rows):
            cells = [label]
            if status == "absent":
                cells += [cmd] + [""] * (6 if unit == "files" else 5)
            elif label in timed:
                r = timed[label]
                cells.append(fmt_time(r["median"]))
                if unit == "files":
                    cells.append(f"{count / r['median']:.1f}" if count else "?")
                cells.append(f"{r['median'] / fastest:.2f}")
                sd = statistics.stdev(r["times"]) if len(r["times"]) > 1 else 0.0
                cells.append(fmt_time(sd))
                cells.append(str(len(r["times"])))
                mrow = mem.get(label, ["", "", "", ""])
                cells.append(fmt_mem(mrow[2]))
                facts = mrow[3] if len(mrow) > 3 else ""
                if unit == "files" and count and not facts.startswith(f"{count} files"):
                    facts += f" (expected {count} files)"
                cells.append(facts)
            else:
                mrow = mem.get(label)
                why = f"fails: {mrow[3]}" if mrow and mrow[1] == "failed" else "not timed (hyperfine failed)"
                cells += [why.replace("|", "/")] + [""] * (6 if unit == "files" else 5)
            w("| " + " | ".join(cells) + " |")
        w("")
        w("```")
        for label, status, cmd, _output in (r + [""] * (4 - len(r)) for r in rows):
            if status == "cmd":
                w(f"{label}: {shorten(cmd)}")
        w("```")
        w("")
    inprocess(os.path.join(data, "inprocess.json"), w)
    sys.stdout.write("\n".join(out))


# The Google Benchmark rows of bench/photo_bench.cpp: each job through
# pixmill_file beside its codec floor, medians of five repetitions.
INPROCESS_JOBS = [
    ("big_jpg_to_webp_1024", "big.jpg → 1024 wide WebP q80"),
    ("mid_jpg_to_jpg_720", "mid.jpg → 720 wide JPEG q80"),
    ("mid_png_to_jpg", "mid.png → JPEG q85"),
]


def inprocess(path, w):
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    rows = {}
    for b in doc.get("benchmarks", []):
        if b.get("aggregate_name", "median") != "median" and b.get("run_type") == "aggregate":
            continue
        family, _, rest = b["run_name"].partition("/")
        job = rest.split("/")[0]
        if b.get("error_occurred"):
            rows[(family, job)] = (None, b.get("error_message", "error"))
        else:
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
            rows[(family, job)] = (b["real_time"] * scale, b.get("label", ""))
    w("## In process: pixmill_file beside the codec floor")
    w("")
    w("`bench/photo_bench.cpp` (Google Benchmark, median of 5 repetitions, same photographs). The "
      "floor calls the libraries directly with nothing between them: for the JPEG jobs libjpeg's "
      "raw-data decoding at a reduced DCT scale (1/4 for big.jpg, 1/2 for mid.jpg), as the fast "
      "route decodes; for the PNG job FFmpeg's decoder; then one swscale pass from the decoder's "
      "YUV to the encoder's size and pixel format, and one encode (FFmpeg's libwebp or mjpeg "
      "encoder at the same quality). The default path is held to its historic bytes, so its "
      "floor is higher than this one for the JPEG jobs; the fast route's is this one.")
    w("")
    w("| job | pixmill_file | with `fast` | floor | default ÷ floor | fast ÷ floor | output (default / fast / floor) |")
    w("|---|---|---|---|---|---|---|")

    def cell(r):
        return fmt_time(r[0]) if r and r[0] is not None else (f"skipped: {r[1]}" if r else "-")

    def ratio(a, b):
        return f"{a[0] / b[0]:.2f}" if a and b and a[0] and b[0] else ""

    def size(r):
        return r[1].replace(" bytes out", "") if r and r[0] else "-"

    for job, title in INPROCESS_JOBS:
        p, fl = rows.get(("BM_photo_pixmill", job)), rows.get(("BM_floor", job))
        fast = rows.get(("BM_photo_pixmill", job + "_fast"))
        w(f"| {title} | {cell(p)} | {cell(fast)} | {cell(fl)} | {ratio(p, fl)} | {ratio(fast, fl)} | "
          f"{size(p)} / {size(fast)} / {size(fl)} bytes |")
    full = rows.get(("BM_floor", "big_jpg_decode_only"))
    low = rows.get(("BM_floor", "big_jpg_decode_only_lowres2"))
    lj = rows.get(("BM_floor", "big_jpg_decode_only_libjpeg_quarter"))
    w("")
    w(f"big.jpg decoded alone: by FFmpeg {cell(full)} at full scale and {cell(low)} at quarter scale; "
      f"by libjpeg {cell(lj)} at quarter scale.")
    w("")


if __name__ == "__main__":
    main()
