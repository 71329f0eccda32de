#!/usr/bin/env bash
# output-digests.sh PIXMILL OUT FILE...: converts every FILE into every
# writer with a few option sets through the command PIXMILL and writes one
# line per conversion to OUT: the input's name, the output extension, the
# option set's number, and the output's sha256 (its first 16 digits) or the
# error text. Two runs of different builds on the same files, compared with
# diff, show every conversion whose bytes changed. The command's own
# defaults (profile kept, picture upright) are switched off, so the lines
# describe what the C API gives with each option set.
set -u
cli=$1
out=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
exts="png jpg jpeg bmp tiff tif webp gif ico heic heif avif tga targa jxl PNG"
base='"auto_orient":0,"icc":"none"'
sets=("{$base}" "{\"quality\":40,\"width\":37,$base}" "{\"keep_exif\":1,\"dpi\":300,\"height\":20,$base}"
      "{\"color_profile\":\"keep\",\"keep_exif\":1,$base}" "{\"color_profile\":\"display_p3\",$base}")
: > "$out"
for f in "$@"; do
  for e in $exts; do
    for i in "${!sets[@]}"; do
      # The colour-profile sets matter to the HEIF writers only.
      case "$e" in heic|heif|avif) ;; *) [ "$i" -ge 3 ] && continue ;; esac
      dst=$tmp/o.$e
      rm -f "$dst"
      if msg=$("$cli" convert "$f" "$dst" --options "${sets[$i]}" 2>&1 >/dev/null); then
        echo "$(basename "$f") $e $((i + 1)) $(sha256sum < "$dst" | cut -c1-16)" >> "$out"
      else
        echo "$(basename "$f") $e $((i + 1)) ERR $msg" >> "$out"
      fi
    done
  done
done
