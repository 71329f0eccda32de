#!/usr/bin/env bash
# Builds the pixmill command, makes a sample picture itself and converts it
# to every format this build writes, into demo-out/ (kept for looking at):
# a table of the results and demo-out/index.html showing the pictures a
# browser can display side by side.
#
#   scripts/demo.sh [BUILD_DIR]           build, convert, write the page
#   scripts/demo.sh --check [BUILD_DIR]   open the page in headless chromium and
#                                         check that every picture on it loaded
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
build=${1:-build}
cli="$build/pixmill"
out=demo-out
# What a browser displays, in the order shown; the page takes those of them
# this build writes.
viewable=(png jpg gif webp avif bmp ico)

die() { echo "demo: $*" >&2; exit 1; }

if [ "$check" -eq 1 ]; then
  page="$PWD/$out/index.html"
  [ -r "$page" ] || die "$out/index.html is missing: run 'make demo' first"
  browser=$(command -v chromium || true)
  [ -n "$browser" ] || die "chromium is missing: run 'scripts/install-deps.sh --browser'"
  profile=$(mktemp -d)
  log=$(mktemp)
  trap 'rm -rf "$profile" "$log"' EXIT
  flags=(--headless --disable-gpu --no-first-run --disable-background-networking
         --disable-component-update --disable-sync --user-data-dir="$profile"
         --virtual-time-budget=10000 --dump-dom)
  # Chromium's sandbox cannot start as root.
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  if ! dom=$("$browser" "${flags[@]}" "file://$page" 2>"$log"); then
    cat "$log" >&2
    die "chromium failed"
  fi
  # The page's own script writes one line per picture once all have loaded.
  report=$(printf '%s\n' "$dom" | sed -n '/<pre id="check">/,/<\/pre>/p' | sed 's/<[^>]*>//g')
  [ -n "$report" ] || { printf '%s\n' "$dom" | head -40 >&2; die "the page's check did not run"; }
  printf '%s\n' "$report" | sed '/^$/d'
  pictures=$(grep -c '<img ' "$page")
  loaded=$(printf '%s\n' "$report" | grep -c '^loaded ' || true)
  [ "$pictures" -gt 0 ] || die "the page shows no pictures"
  [ "$loaded" -eq "$pictures" ] || die "$loaded of $pictures pictures loaded"
  echo "demo-check: all $pictures pictures loaded in $("$browser" --version 2>/dev/null || echo chromium)"
  exit 0
fi

# Only the command and the library it links are built; the tests are left
# configured but not built.
log="$build/demo-build.log"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" --target pixmill_cli -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  die "the build failed; the whole log is $log"
fi

rm -rf "$out"
mkdir -p "$out"

# A 128x96 gradient with an alpha channel (opaque in the middle, fading to
# clear towards the corners) as a binary PAM file, which FFmpeg reads; awk
# is on every Debian system, so the demo needs nothing beyond the build.
w=128
h=96
LC_ALL=C awk -v w="$w" -v h="$h" 'BEGIN {
  printf "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h
  for (y = 0; y < h; y++)
    for (x = 0; x < w; x++) {
      dx = (x - (w - 1) / 2) / (w / 2); dy = (y - (h - 1) / 2) / (h / 2)
      d = sqrt(dx * dx + dy * dy)
      a = d < 0.6 ? 255 : d > 1.2 ? 0 : int(255 * (1.2 - d) / 0.6)
      printf "%c%c%c%c", int(x * 255 / (w - 1)), int(y * 255 / (h - 1)), int(255 - x * 127 / (w - 1)), a
    }
}' >"$out/sample.pam"

# Make sure FFmpeg really reads the picture with its alpha channel.
probe=$("$cli" probe "$out/sample.pam") || die "FFmpeg cannot read $out/sample.pam"
field() { printf '%s\n' "$1" | sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p"; }
[ "$(field "$probe" channels)" = 4 ] && [ "$(field "$probe" width)" = "$w" ] ||
  die "$out/sample.pam was not read as ${w}x${h} RGBA: $probe"

"$cli" --version
echo "a built-in ${w}x${h} picture with transparency, converted to every format this build writes:"
echo

# The writable formats as the library lists them.
formats=$("$cli" formats | sed -n 's/.*"encode":\[\([^]]*\)\].*/\1/p' | tr -d '"' | tr ',' ' ')
[ -n "$formats" ] || die "'pixmill formats' lists no writable format"

printf '%-7s %9s %9s %8s\n' format bytes size ms
declare -A figures=()
failed=0
for ext in $formats; do
  if result=$("$cli" convert "$out/sample.pam" "$out/sample.$ext" 2>"$out/error.txt"); then
    bytes=$(field "$result" bytes)
    size="$(field "$result" width)x$(field "$result" height)"
    ms=$(LC_ALL=C printf '%.1f' "$(field "$result" ms)")
    printf '%-7s %9s %9s %8s\n' "$ext" "$bytes" "$size" "$ms"
    figures[$ext]="$bytes bytes, $size, $ms ms"
  else
    printf '%-7s failed: %s\n' "$ext" "$(cat "$out/error.txt")"
    failed=1
  fi
done
rm -f "$out/error.txt"

{
  cat <<'HEAD'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>pixmill demo</title>
<style>
  body { font-family: sans-serif; margin: 2em; }
  .row { display: flex; flex-wrap: wrap; gap: 1.5em; }
  figure { margin: 0; text-align: center; }
  /* A checkerboard behind each picture shows its transparency. */
  img { width: 256px; image-rendering: pixelated; display: block;
        background: repeating-conic-gradient(#ccc 0 25%, #fff 0 50%) 0 0 / 16px 16px; }
  figcaption { font-size: 0.9em; margin-top: 0.4em; }
  pre { color: #555; }
</style>
</head>
<body>
<h1>pixmill demo</h1>
<p>One built-in picture with transparency, converted by <code>pixmill convert</code> to each format a browser shows.</p>
<div class="row">
HEAD
  for ext in "${viewable[@]}"; do
    [ -n "${figures[$ext]:-}" ] || continue
    printf '<figure><img src="sample.%s" alt="sample.%s"><figcaption><b>%s</b><br>%s</figcaption></figure>\n' \
      "$ext" "$ext" "$ext" "${figures[$ext]}"
  done
  cat <<'TAIL'
</div>
<pre id="check"></pre>
<script>
  // Says for each picture whether this browser decoded it.
  window.addEventListener("load", () => {
    const lines = [...document.images].map(img =>
      (img.complete && img.naturalWidth > 0 ? "loaded " : "failed ") + img.getAttribute("src") +
      " " + img.naturalWidth + "x" + img.naturalHeight);
    document.getElementById("check").textContent = lines.join("\n");
  });
</script>
</body>
</html>
TAIL
} >"$out/index.html"

echo
echo "results in $out/, side by side in $out/index.html"
[ "$failed" -eq 0 ] || die "some formats failed"
