#!/usr/bin/env bash
# Whole-command timings of pixmill's CLI beside general image tools on the
# same job: a 24-megapixel JPEG to a 1024-wide WebP at quality 80, and the
# same picture to a GIF. Needs hyperfine, ffmpeg and ImageMagick
# (apt-get install hyperfine ffmpeg imagemagick); run after `make build`.
set -euo pipefail
build=${1:-build}
pixmill=$(realpath "$build/pixmill")
for tool in hyperfine ffmpeg convert-im6.q16; do
  command -v "$tool" >/dev/null || { echo "peers: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -v error -f lavfi -i "testsrc2=size=6000x4000" -frames:v 1 -q:v 2 camera.jpg
ffmpeg -v error -f lavfi -i "testsrc2=size=4000x3000" -frames:v 1 -q:v 2 medium.jpg

hyperfine -N --warmup 1 --runs 10 \
  -n pixmill "$pixmill convert camera.jpg p.webp --quality 80 --width 1024" \
  -n ffmpeg "ffmpeg -v error -y -i camera.jpg -vf scale=1024:-1:flags=bicubic -quality 80 f.webp" \
  -n imagemagick "convert-im6.q16 camera.jpg -resize 1024x -quality 80 m.webp"

hyperfine -N --warmup 1 --runs 5 \
  -n pixmill "$pixmill convert medium.jpg p.gif" \
  -n ffmpeg "ffmpeg -v error -y -i medium.jpg -frames:v 1 f.gif" \
  -n imagemagick "convert-im6.q16 medium.jpg m.gif"
