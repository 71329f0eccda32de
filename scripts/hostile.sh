#!/usr/bin/env bash
# The hostile-input suite at length: every Hostile* case, the ones that fail
# on today's code (HostilePending/*) included, with ROUNDS cuts, mutations
# and load rounds, then a summary of the cases, the faults, the largest peak
# memory and the longest case.
# usage: scripts/hostile.sh [BUILD_DIR] [ROUNDS] [PENDING]
#   PENDING 1 (default) also runs the HostilePending cases; 0 leaves them skipped.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rounds=${2:-200}
pending=${3:-1}
jobs=${JOBS:-4}
log=$build/hostile.log

[ -x "$build/tests/pixmill_tests" ] || { echo "hostile: build $build first (make build)" >&2; exit 2; }
rm -f "$log"
start=$(date +%s)
PIXMILL_HOSTILE_ROUNDS=$rounds PIXMILL_HOSTILE_PENDING=$pending PIXMILL_HOSTILE_LOG=$PWD/$log \
  ctest --test-dir "$build" -R '^Hostile' -j "$jobs" --timeout 600 --output-on-failure >"$build/hostile-ctest.txt" 2>&1
ctest_rc=$?
elapsed=$(( $(date +%s) - start ))

echo "hostile suite: rounds $rounds, pending cases $( [ "$pending" = 0 ] && echo skipped || echo run ), ${elapsed}s"
if [ ! -s "$log" ]; then
  echo "no case was logged; see $build/hostile-ctest.txt" >&2
  exit 1
fi
awk -F'\t' '
  { cases++; if ($2 == "fault") { faults++; split($1, p, "/"); fault_by[p[1] "/" p[2]]++ } }
  $3 + 0 > peak { peak = $3 + 0; peak_name = $1 }
  $4 + 0 > longest { longest = $4 + 0; longest_name = $1 }
  END {
    printf "cases:          %d\n", cases
    printf "faults:         %d\n", faults
    printf "largest peak:   %.0f MiB (%s)\n", peak / 1024, peak_name
    printf "longest case:   %.2f s (%s)\n", longest, longest_name
    if (faults) {
      print "faults by test:"
      for (t in fault_by) printf "  %5d  %s\n", fault_by[t], t | "sort -k2"
    }
  }' "$log"
grep -E '^[0-9]+% tests passed|tests failed' "$build/hostile-ctest.txt" | sed 's/^/ctest: /'
echo "every case: $log; ctest output: $build/hostile-ctest.txt"
faults=$(awk -F'\t' '$2 == "fault"' "$log" | wc -l)
[ "$faults" -eq 0 ] && [ "$ctest_rc" -eq 0 ]
