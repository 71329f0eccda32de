#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang in BUILD_DIR and runs
# them side by side for SECONDS each, one worker a harness.
# usage: scripts/fuzz.sh [BUILD_DIR] [SECONDS]
#
# A run that finds a crash, a sanitizer report, a leak or a broken invariant
# stops that harness and fails the script, as does a kept corpus input that
# fails on replay; the input is kept in BUILD_DIR/fuzz-findings. Inputs that only run past the 10 s limit or ask
# for more than 2 GiB are kept there too and listed, but do not stop the
# run: some of them are the media libraries' own (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-fuzz}
seconds=${2:-60}
# harness:max_len. The FFmpeg route gets short inputs: each run there costs
# a whole demuxer probe.
targets=(rgbe_decode:4096 jpeg_metadata:4096 parse_options:1024 decode_any:2048)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPIXMILL_FUZZ=ON -DPIXMILL_TESTS=OFF -DPIXMILL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target pixmill_fuzz >/dev/null

seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
findings=$build/fuzz-findings
rm -rf "$seeds"
"$build/fuzz/make_fuzz_seeds" "$seeds"
mkdir -p "$findings"
stamp=$findings/.started
touch "$stamp"

# The corpora kept from earlier runs are replayed in one process first: a
# run in -fork mode drops a kept input that fails instead of reporting it,
# so an input that once passed and now fails would go unseen.
status=0
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  mkdir -p "$corpus/$name"
  if ! "$build/fuzz/fuzz_$name" -runs=0 -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$findings/$name-" \
      "$corpus/$name" "$seeds/$name" >"$findings/$name.replay.log" 2>&1; then
    echo "fuzz $name: a kept input FAILS (see $findings/$name.replay.log)"
    status=1
  fi
done

pids=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  args=(-fork=1 -ignore_ooms=1 -ignore_timeouts=1 -max_total_time="$seconds" -max_len="${entry#*:}"
        -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$findings/$name-")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  "$build/fuzz/fuzz_$name" "${args[@]}" "$corpus/$name" "$seeds/$name" >"$findings/$name.log" 2>&1 &
  pids+=($!)
done

for i in "${!targets[@]}"; do
  name=${targets[$i]%%:*}
  # libFuzzer exits 70 after timeouts and 71 after running out of memory,
  # both ignored above; any other failure is a fault that stopped the run.
  rc=0
  wait "${pids[$i]}" || rc=$?
  case $rc in
    0) verdict=clean ;;
    70 | 71) verdict="slow or large inputs kept" ;;
    *) verdict="FAULT (see $findings/$name.log)"; status=1 ;;
  esac
  last=$(grep -E '^#[0-9]+: cov:' "$findings/$name.log" | tail -n 1 || true)
  printf 'fuzz %-14s %s  %s\n' "$name" "$verdict" "${last%% time:*}"
done
kept=$(find "$findings" -type f -newer "$stamp" ! -name '*.log' | sort)
if [ -n "$kept" ]; then
  echo "fuzz: inputs this run kept:"
  sed 's/^/  /' <<<"$kept"
fi
exit "$status"
