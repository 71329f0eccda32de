#!/usr/bin/env bash
# Makes a sample picture itself and converts it with the pixmill CLI.
set -euo pipefail
build=${1:-build}
cli="$build/pixmill"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A 64x48 gradient as a plain-text PPM, which FFmpeg reads; awk is on every
# Debian system, so the demo needs nothing beyond the build.
awk 'BEGIN { w = 64; h = 48; print "P3"; print w, h; print 255
             for (y = 0; y < h; y++) {
               for (x = 0; x < w; x++) printf "%d %d %d ", x * 4, y * 5, (x * 7 + y * 13) % 256
               print ""
             } }' > "$out/sample.ppm"

"$cli" version
echo "converting a built-in 64x48 sample picture:"
"$cli" convert "$out/sample.ppm" "$out/sample.png"
"$cli" convert "$out/sample.png" "$out/sample.webp" --quality 80 --width 32
"$cli" convert "$out/sample.png" "$out/sample.jpg" --quality 90
