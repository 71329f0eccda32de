#!/usr/bin/env bash
# Whole-command timings of the pixmill CLI beside general image tools on the
# same photographs, written to bench/RESULTS.md.
#
#   bench/peers.sh [INPUTS_DIR]        (or `make peers`, which builds build-bench first)
#
# INPUTS_DIR holds big.jpg, mid.jpg, mid.png, mid.heic and batch/ (made by
# make-inputs.sh; batch/PLAN.tsv marks a finished set). Without it the
# photographs are kept in $PIXMILL_BENCH_INPUTS (default
# ~/.cache/pixmill-bench) and made there once: by ../shared/bench/make-inputs.sh
# next to the repository when that exists (real photographs), otherwise by
# ffmpeg's testsrc2 pattern at the same sizes (synthetic, so compressed sizes
# and some timings differ from photographs; RESULTS.md says which was used).
# PIXMILL_BENCH_SYNTHETIC=1 makes the synthetic set even where the maker exists.
#
# Every peer that is installed is timed (scripts/install-deps.sh --bench
# installs them all); a missing tool is left out and named in RESULTS.md.
# Each command is run once under /usr/bin/time for its peak memory (and to
# check that it works at all), then by hyperfine without a shell.
#
# Environment: PIXMILL_BUILD (default build-bench), RESULTS (default
# bench/RESULTS.md), RUNS (hyperfine --min-runs for single files, default 10),
# BATCH_RUNS (for the 200-file batches, default 3), BENCH_NOTE (a sentence
# put at the top of RESULTS.md, e.g. about load on the machine), TASKS (a
# space-separated subset of: mid720 big1024 bigfull png heic batch batch16 start
# inprocess; the last runs build-bench's pixmill_bench on the same photographs).
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${PIXMILL_BUILD:-$repo/build-bench}" 2>/dev/null && pwd) || {
  echo "peers: no build directory ${PIXMILL_BUILD:-$repo/build-bench} (run make peers)" >&2; exit 1; }
pixmill=$build/pixmill
[ -x "$pixmill" ] || { echo "peers: $pixmill is not built (run make peers)" >&2; exit 1; }
results=${RESULTS:-$repo/bench/RESULTS.md}
runs=${RUNS:-10}
batch_runs=${BATCH_RUNS:-3}
tasks=${TASKS:-mid720 big1024 bigfull png heic batch batch16 start inprocess}
for t in hyperfine python3; do
  command -v "$t" >/dev/null || { echo "peers: $t is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "peers: /usr/bin/time is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }

# ---- inputs -----------------------------------------------------------------------

# Synthetic stand-ins at the photographs' sizes, for machines without the
# shared photograph maker. testsrc2 moves from frame to frame, so the 200
# batch pictures differ from each other.
make_synthetic_inputs() {
  local dir=$1 sizes=(1920x1080 2048x1536 2304x1728 1800x1350 1632x1224) i=0 s
  command -v ffmpeg >/dev/null || { echo "peers: making synthetic inputs needs ffmpeg" >&2; exit 1; }
  mkdir -p "$dir/batch"
  echo "peers: making synthetic inputs in $dir (ffmpeg testsrc2)"
  # testsrc2 makes even sizes only; the odd sides come from a scale.
  ffmpeg -v error -y -f lavfi -i testsrc2=size=6028x3392 -vf scale=6028:3391 -frames:v 1 -q:v 2 "$dir/big.jpg"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=2726x2226 -vf scale=2725:2225 -frames:v 1 -q:v 2 "$dir/mid.jpg"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=2726x2226 -vf scale=2725:2225 -frames:v 1 "$dir/mid.png"
  if command -v heif-enc >/dev/null; then
    heif-enc -q 75 "$dir/mid.png" -o "$dir/mid.heic" >/dev/null
  else
    echo "peers: heif-enc (libheif-examples) missing, no mid.heic" >&2
  fi
  printf 'name\twidth\theight\n' > "$dir/batch/.plan"
  for s in "${sizes[@]}"; do
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=$s:rate=25" -frames:v 40 -q:v 3 "$dir/batch/s${i}_%03d.jpg"
    for f in "$dir/batch/s${i}_"*.jpg; do printf '%s\t%s\t%s\n' "${f##*/}" "${s%x*}" "${s#*x}"; done >> "$dir/batch/.plan"
    i=$((i + 1))
  done
  echo "synthetic: ffmpeg testsrc2 at the photographs' sizes" > "$dir/SOURCES.md"
  mv "$dir/batch/.plan" "$dir/batch/PLAN.tsv"
}

if [ $# -ge 1 ]; then
  inputs=$1
  [ -f "$inputs/batch/PLAN.tsv" ] || { echo "peers: $inputs has no batch/PLAN.tsv (not a finished input set)" >&2; exit 1; }
else
  inputs=${PIXMILL_BENCH_INPUTS:-${XDG_CACHE_HOME:-$HOME/.cache}/pixmill-bench}
  if [ ! -f "$inputs/batch/PLAN.tsv" ]; then
    maker=$repo/../shared/bench/make-inputs.sh
    if [ -f "$maker" ] && [ "${PIXMILL_BENCH_SYNTHETIC:-0}" = 0 ]; then
      echo "peers: making the photographs in $inputs with $maker"
      bash "$maker" "$inputs"
    else
      make_synthetic_inputs "$inputs"
    fi
  fi
fi
inputs=$(cd "$inputs" && pwd)
case "$inputs/" in
  "$repo"/*) echo "peers: keep the inputs outside the repository ($inputs)" >&2; exit 1 ;;
esac
if grep -q '^synthetic' "$inputs/SOURCES.md" 2>/dev/null; then
  input_kind="synthetic (ffmpeg testsrc2 at the photographs' sizes)"
else
  input_kind="photographs made by make-inputs.sh"
  shared_manifest=$repo/../shared/bench/inputs-manifest.sha256
  if [ -f "$inputs/MANIFEST.sha256" ] && [ -f "$shared_manifest" ]; then
    if cmp -s "$inputs/MANIFEST.sha256" "$shared_manifest"; then
      input_kind+=", byte-identical to its manifest"
    else
      input_kind+=", differing from its manifest (other tool versions?)"
    fi
  fi
fi

# ---- work area --------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/pixmill-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The work area's paths go into the commands unquoted.
case "$work" in *[!A-Za-z0-9._/-]*) echo "peers: use a TMPDIR with a plain name, not $work" >&2; exit 1 ;; esac
mkdir -p "$work/in" "$work/out" "$work/data"
# The batch jobs read a directory of links to the 200 JPEGs only, since
# batch/ also holds PLAN.tsv.
find "$inputs/batch" -maxdepth 1 -type f -name '*.jpg' -printf '%f\n' | sort > "$work/names.txt"
while IFS= read -r n; do ln -s "$inputs/batch/$n" "$work/in/$n"; done < "$work/names.txt"
sed 's|^|in/|' "$work/names.txt" > "$work/paths.txt"
batch_count=$(wc -l < "$work/names.txt")
cd "$work"

# A word for a command line: as it is when plain, otherwise in single quotes.
q() {
  case "$1" in
    *[!A-Za-z0-9._/%=+,:-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}
have() { command -v "$1" >/dev/null 2>&1; }
pil_ok=0
/usr/bin/python3 -c 'import PIL' 2>/dev/null && pil_ok=1
fast_ok=0
"$pixmill" convert --help 2>/dev/null | grep -q -- '--fast' && fast_ok=1
batch_help=$("$pixmill" batch --help 2>/dev/null || true)
batch_threads_ok=0
grep -q -- '--threads' <<<"$batch_help" && batch_threads_ok=1
batch_fast_ok=0
grep -q -- '--fast' <<<"$batch_help" && batch_fast_ok=1

# Python's own start-up is part of its row: a tiny script, like a user's.
pil_resize='import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.thumbnail((int(sys.argv[3]), 1 << 30)); im.save(sys.argv[2], quality=int(sys.argv[4]))'
pil_copy='import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], quality=int(sys.argv[3]))'

# One task: rows of "label<TAB>status<TAB>command<TAB>output" in data/TASK.rows,
# then timed together by one hyperfine run.
task_begin() {
  cur=$1
  : > "data/$cur.rows"
  printf '%s\n' "$2" > "data/$cur.title"
  printf '%s\n' "${3:-time}" > "data/$cur.unit"
}
# row LABEL OUTPUT COMMAND: OUTPUT is a file or directory the command makes.
row() { printf '%s\tcmd\t%s\t%s\n' "$1" "$3" "$2" >> "data/$cur.rows"; }
# absent LABEL WHY: a row that is not timed, and says why.
absent() { printf '%s\tabsent\t%s\t\n' "$1" "$2" >> "data/$cur.rows"; }

# Runs the task's commands once under /usr/bin/time (peak memory, and a
# check that the command works and makes its output), then times those that
# worked with hyperfine.
task_run() {
  local min_runs=$1 label status cmd output args names=() cmds=() i=0
  : > "data/$cur.mem"
  while IFS=$'\t' read -r label status cmd output; do
    i=$((i + 1))
    [ "$status" = cmd ] || continue
    case "$output" in
      "$o"/*/) rm -rf "$output"; mkdir -p "$output" ;;
      "$o"/*) rm -f "$output" ;;
    esac
    set -f
    eval "args=($cmd)"
    set +f
    # No standard input: ffmpeg would read its keys from the rows file.
    if /usr/bin/time -f %M -o "data/$cur.$i.kb" "${args[@]}" </dev/null >/dev/null 2>"data/$cur.$i.err" &&
       [ -e "$output" ]; then
      printf '%s\tok\t%s\t%s\n' "$label" "$(cat "data/$cur.$i.kb")" "$(output_facts "$output")" >> "data/$cur.mem"
      names+=(-n "$label")
      cmds+=("$cmd")
    else
      printf '%s\tfailed\t\t%s\n' "$label" "$(grep -v '^Command exited' "data/$cur.$i.err" | head -1 | tr '\t' ' ')" >> "data/$cur.mem"
    fi
  done < "data/$cur.rows"
  [ "${#cmds[@]}" -gt 0 ] || return 0
  echo "peers: $(cat "data/$cur.title")"
  local hf=(hyperfine -N --warmup 1 --min-runs "$min_runs" --style basic --export-json "data/$cur.json")
  for i in "${!cmds[@]}"; do hf+=("${names[$((2 * i))]}" "${names[$((2 * i + 1))]}" "${cmds[$i]}"); done
  "${hf[@]}" || echo "peers: hyperfine failed for $cur" >&2
}

# What a command made: "bytes WxH" for a picture, "N files, bytes" for a directory.
output_facts() {
  if [[ "$1" != "$o"/* ]]; then
    printf '%s' "-"
  elif [ -d "$1" ]; then
    printf '%s files, %s bytes' "$(find "$1" -type f | wc -l)" "$(find "$1" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')"
  else
    local dims=""
    have vipsheader && dims=" $(vipsheader -f width "$1" 2>/dev/null)x$(vipsheader -f height "$1" 2>/dev/null)"
    printf '%s bytes%s' "$(stat -c %s "$1")" "$dims"
  fi
}

pm=$(q "$pixmill")
in_big=$(q "$inputs/big.jpg")
in_mid=$(q "$inputs/mid.jpg")
in_png=$(q "$inputs/mid.png")
in_heic=$(q "$inputs/mid.heic")
o=$work/out

# pixmill rows of a single-file task: default path and fast path.
pixmill_rows() { # IN OUTEXT ARGS...
  local in=$1 ext=$2; shift 2
  row pixmill "$o/$cur-pixmill.$ext" "$pm convert $in $o/$cur-pixmill.$ext $*"
  if [ "$fast_ok" = 1 ]; then
    row "pixmill --fast" "$o/$cur-fast.$ext" "$pm convert $in $o/$cur-fast.$ext $* --fast"
  else
    absent "pixmill --fast" "not built yet"
  fi
}
missing_tools=()
note_missing() { have "$1" || missing_tools+=("$1"); }
for t in vips vipsthumbnail gm convert-im6.q16 cwebp ffmpeg heif-convert; do note_missing "$t"; done
[ "$pil_ok" = 1 ] || missing_tools+=("python3-pil")

for t in $tasks; do
  case "$t" in
  mid720)
    task_begin mid720 "mid.jpg (2725×2225) → 720 wide → JPEG q80"
    pixmill_rows "$in_mid" jpg --quality 80 --width 720
    have vipsthumbnail && row vipsthumbnail "$o/mid720-vt.jpg" "vipsthumbnail $in_mid --size 720x -o $(q "$o/mid720-vt.jpg[Q=80]")"
    have gm && row "gm (-size hint)" "$o/mid720-gm.jpg" "gm convert -size 720x $in_mid -resize 720x -quality 80 $o/mid720-gm.jpg"
    have convert-im6.q16 && row "convert-im6 (jpeg:size hint)" "$o/mid720-im.jpg" "convert-im6.q16 -define jpeg:size=720x $in_mid -resize 720x -quality 80 $o/mid720-im.jpg"
    have ffmpeg && row "ffmpeg (scale, -q:v 8)" "$o/mid720-ff.jpg" "ffmpeg -v error -y -i $in_mid -vf scale=720:-1:flags=bicubic -frames:v 1 -q:v 8 $o/mid720-ff.jpg"
    [ "$pil_ok" = 1 ] && row "python3-pil (thumbnail)" "$o/mid720-pil.jpg" "/usr/bin/python3 -c '$pil_resize' $in_mid $o/mid720-pil.jpg 720 80"
    task_run "$runs"
    ;;
  big1024)
    task_begin big1024 "big.jpg (6028×3391, 20 MP) → 1024 wide → WebP q80"
    pixmill_rows "$in_big" webp --quality 80 --width 1024
    have vipsthumbnail && row vipsthumbnail "$o/big1024-vt.webp" "vipsthumbnail $in_big --size 1024x -o $(q "$o/big1024-vt.webp[Q=80]")"
    have gm && row "gm (-size hint)" "$o/big1024-gm.webp" "gm convert -size 1024x $in_big -resize 1024x -quality 80 $o/big1024-gm.webp"
    have convert-im6.q16 && row "convert-im6 (jpeg:size hint)" "$o/big1024-im.webp" "convert-im6.q16 -define jpeg:size=1024x $in_big -resize 1024x -quality 80 $o/big1024-im.webp"
    have ffmpeg && row "ffmpeg (scale)" "$o/big1024-ff.webp" "ffmpeg -v error -y -i $in_big -vf scale=1024:-1:flags=bicubic -frames:v 1 -quality 80 $o/big1024-ff.webp"
    [ "$pil_ok" = 1 ] && row "python3-pil (thumbnail)" "$o/big1024-pil.webp" "/usr/bin/python3 -c '$pil_resize' $in_big $o/big1024-pil.webp 1024 80"
    task_run "$runs"
    ;;
  bigfull)
    task_begin bigfull "big.jpg (20 MP) → WebP q80, full size"
    pixmill_rows "$in_big" webp --quality 80
    have cwebp && row cwebp "$o/bigfull-cwebp.webp" "cwebp -quiet -q 80 $in_big -o $o/bigfull-cwebp.webp"
    have vips && row vips "$o/bigfull-vips.webp" "vips copy $in_big $(q "$o/bigfull-vips.webp[Q=80]")"
    task_run "$runs"
    ;;
  png)
    task_begin png "mid.png (2725×2225) → JPEG q85"
    pixmill_rows "$in_png" jpg --quality 85
    have vips && row vips "$o/png-vips.jpg" "vips copy $in_png $(q "$o/png-vips.jpg[Q=85]")"
    have gm && row gm "$o/png-gm.jpg" "gm convert $in_png -quality 85 $o/png-gm.jpg"
    have convert-im6.q16 && row convert-im6 "$o/png-im.jpg" "convert-im6.q16 $in_png -quality 85 $o/png-im.jpg"
    have ffmpeg && row "ffmpeg (-q:v 7)" "$o/png-ff.jpg" "ffmpeg -v error -y -i $in_png -frames:v 1 -q:v 7 $o/png-ff.jpg"
    [ "$pil_ok" = 1 ] && row python3-pil "$o/png-pil.jpg" "/usr/bin/python3 -c '$pil_copy' $in_png $o/png-pil.jpg 85"
    task_run "$runs"
    ;;
  heic)
    task_begin heic "mid.heic (2725×2225) → JPEG q85"
    if [ -f "$inputs/mid.heic" ]; then
      pixmill_rows "$in_heic" jpg --quality 85
      have heif-convert && row heif-convert "$o/heic-hc.jpg" "heif-convert -q 85 $in_heic $o/heic-hc.jpg"
      have vips && row vips "$o/heic-vips.jpg" "vips copy $in_heic $(q "$o/heic-vips.jpg[Q=85]")"
      have gm && row gm "$o/heic-gm.jpg" "gm convert $in_heic -quality 85 $o/heic-gm.jpg"
      have convert-im6.q16 && row convert-im6 "$o/heic-im.jpg" "convert-im6.q16 $in_heic -quality 85 $o/heic-im.jpg"
    else
      absent "all" "no mid.heic among the inputs"
    fi
    task_run "$runs"
    ;;
  batch)
    task_begin batch "batch/: $batch_count JPEGs → WebP q80, 1024 wide, one at a time" files
    one=""
    [ "$batch_threads_ok" = 1 ] && one=" --threads 1"
    row "pixmill batch (1 worker)" "$o/b-pixmill/" "$pm batch in $o/b-pixmill webp --quality 80 --width 1024 --json$one"
    if [ "$batch_fast_ok" = 1 ]; then
      row "pixmill batch --fast (1 worker)" "$o/b-fast/" "$pm batch in $o/b-fast webp --quality 80 --width 1024 --json$one --fast"
    else
      absent "pixmill batch --fast (1 worker)" "not built yet"
    fi
    if have vipsthumbnail; then
      row "vipsthumbnail over the list (its own threads)" "$o/b-vt/" "xargs -a paths.txt -d '\\n' vipsthumbnail --size 1024x -o $(q "$o/b-vt/%s.webp[Q=80]")"
      row "vipsthumbnail over the list (1 thread)" "$o/b-vt1/" "xargs -a paths.txt -d '\\n' vipsthumbnail --vips-concurrency=1 --size 1024x -o $(q "$o/b-vt1/%s.webp[Q=80]")"
    fi
    task_run "$batch_runs"
    ;;
  batch16)
    task_begin batch16 "batch/: $batch_count JPEGs → WebP q80, 1024 wide, 16 at a time" files
    if [ "$batch_threads_ok" = 1 ]; then
      row "pixmill batch --threads 16" "$o/b-pixmill16/" "$pm batch in $o/b-pixmill16 webp --quality 80 --width 1024 --json --threads 16"
    else
      row "pixmill convert ×16 processes (xargs -P16)" "$o/b-pixmill16/" "xargs -a names.txt -d '\\n' -P16 -I{} $pm convert in/{} $o/b-pixmill16/{}.webp --quality 80 --width 1024"
    fi
    if [ "$batch_threads_ok" = 1 ] && [ "$batch_fast_ok" = 1 ]; then
      row "pixmill batch --threads 16 --fast" "$o/b-fast16/" "$pm batch in $o/b-fast16 webp --quality 80 --width 1024 --json --threads 16 --fast"
    elif [ "$fast_ok" = 1 ]; then
      row "pixmill convert --fast ×16 processes (xargs -P16)" "$o/b-fast16/" "xargs -a names.txt -d '\\n' -P16 -I{} $pm convert in/{} $o/b-fast16/{}.webp --quality 80 --width 1024 --fast"
    else
      absent "pixmill --fast, 16 at a time" "not built yet"
    fi
    have cwebp && row "cwebp -resize ×16 (xargs -P16)" "$o/b-cwebp16/" "xargs -a names.txt -d '\\n' -P16 -I{} cwebp -quiet -q 80 -resize 1024 0 in/{} -o $o/b-cwebp16/{}.webp"
    have vipsthumbnail && row "vipsthumbnail ×16 (xargs -P16, 1 thread each)" "$o/b-vt16/" "xargs -a paths.txt -d '\\n' -P16 -n $(( (batch_count + 15) / 16 )) vipsthumbnail --vips-concurrency=1 --size 1024x -o $(q "$o/b-vt16/%s.webp[Q=80]")"
    task_run "$batch_runs"
    ;;
  start)
    task_begin start "process start: print the version and exit"
    row "pixmill version" /dev/null "$pm version"
    have vips && row "vips --version" /dev/null "vips --version"
    have gm && row "gm version" /dev/null "gm version"
    have convert-im6.q16 && row "convert-im6 -version" /dev/null "convert-im6.q16 -version"
    have cwebp && row "cwebp -version" /dev/null "cwebp -version"
    have ffmpeg && row "ffmpeg -version" /dev/null "ffmpeg -version"
    [ "$pil_ok" = 1 ] && row "python3 -c 'import PIL'" /dev/null "/usr/bin/python3 -c 'import PIL'"
    task_run "$runs"
    ;;
  inprocess)
    # pixmill_file beside the codec floor of the same job (bench/photo_bench.cpp).
    if [ -x "$build/bench/pixmill_bench" ]; then
      echo "peers: in-process rows (Google Benchmark)"
      PIXMILL_BENCH_INPUTS=$inputs "$build/bench/pixmill_bench" --benchmark_filter='photo|floor' \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out=data/inprocess.json --benchmark_out_format=json >/dev/null 2>data/inprocess.err ||
        echo "peers: pixmill_bench failed" >&2
    else
      echo "peers: $build/bench/pixmill_bench not built (configure with -DPIXMILL_BENCH=ON), no in-process rows" >&2
    fi
    ;;
  *) echo "peers: unknown task $t" >&2; exit 2 ;;
  esac
done

# ---- machine and versions ---------------------------------------------------------

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
{
  printf 'nproc\t%s\n' "$(nproc)"
  printf 'cpu\t%s\n' "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  printf 'memory\t%s\n' "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  printf 'load\t%s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'kernel\t%s\n' "$(uname -r)"
  printf 'inputs\t%s\n' "$input_kind"
  printf 'fast\t%s\n' "$fast_ok"
  printf 'missing\t%s\n' "${missing_tools[*]:-}"
  printf 'note\t%s\n' "${BENCH_NOTE:-}"
  printf 'runs\t%s\t%s\n' "$runs" "$batch_runs"
  printf 'paths\t%s\t%s\t%s\n' "$work" "$inputs" "$repo"
  printf 'batch_count\t%s\n' "$batch_count"
  printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'tool\tpixmill\t%s (%s)\n' "$("$pixmill" version)" "$(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?')"
  for p in hyperfine libvips-tools graphicsmagick imagemagick-6.q16 webp ffmpeg libheif-examples python3-pil python3 \
           libavcodec59 libwebp7 libjpeg62-turbo libheif1; do
    printf 'tool\t%s\t%s\n' "$p" "$(pkg_version "$p")"
  done
} > data/machine.tsv

python3 "$repo/bench/peers_report.py" "$work/data" "$tasks" > "$results.tmp"
mv "$results.tmp" "$results"
echo "peers: wrote $results"
