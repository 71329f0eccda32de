#!/usr/bin/env bash
# Makes a sample picture itself and converts it with the pixmill CLI.
set -euo pipefail
build=${1:-build}
cli="$build/pixmill"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A 64x48 gradient as a binary PPM, which FFmpeg reads.
python3 - "$out/sample.ppm" <<'PY' 2>/dev/null || {
import sys
w, h = 64, 48
px = bytearray()
for y in range(h):
    for x in range(w):
        px += bytes((x * 4, y * 5, (x * 7 + y * 13) & 255))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
  printf 'P6\n2 2\n255\n\377\0\0\0\377\0\0\0\377\377\377\377' > "$out/sample.ppm"
}

"$cli" version
echo "converting a built-in 64x48 sample picture:"
"$cli" convert "$out/sample.ppm" "$out/sample.png"
"$cli" convert "$out/sample.png" "$out/sample.webp" --quality 80 --width 32
"$cli" convert "$out/sample.png" "$out/sample.jpg" --quality 90
