#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory,
# checks its control fields and contents, unpacks it into a throw-away root
# with dpkg -x and converts a picture with the command found there.
# Usage: deb_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
fail() { echo "deb test: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/pkg/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = pixmill ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
# Debian 12's names for the libraries the binaries link, as dpkg-shlibdeps finds them.
for lib in libavcodec59 libavformat59 libavutil57 libswscale6 libheif1 libraw20 libc6; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -q '^libpixmill 1 pixmill' || fail "no shlibs entry for libpixmill.so.1"

dpkg -x "$deb" "$tmp/root"
root="$tmp/root"
for f in usr/bin/pixmill usr/include/pixmill.h usr/share/man/man1/pixmill.1 \
         usr/lib/cmake/pixmill/pixmillConfigVersion.cmake; do
  [ -e "$root/$f" ] || fail "package lacks /$f"
done
pc=$(find "$root/usr" -name pixmill.pc)
[ -n "$pc" ] || fail "package lacks pixmill.pc"
[ "$(realpath "$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=prefix pixmill)")" = "$(realpath "$root/usr")" ] \
  || fail "pixmill.pc does not follow the unpacked tree"

# The unpacked command uses the unpacked library, through its run path.
loaded=$(ldd "$root/usr/bin/pixmill" | awk '$1 == "libpixmill.so.1" { print $3 }')
case "$(realpath -m "$loaded")" in
  "$(realpath "$root")"/*) ;;
  *) fail "unpacked command loads '$loaded', not the unpacked library" ;;
esac
{ printf 'P6\n8 4\n255\n'; head -c 96 /dev/urandom; } > "$tmp/in.ppm"
"$root/usr/bin/pixmill" convert "$tmp/in.ppm" "$tmp/out.png" --width 4 >"$tmp/result.json"
grep -q '"ok":1' "$tmp/result.json" || fail "convert result: $(cat "$tmp/result.json")"
file "$tmp/out.png" | grep -q 'PNG image data, 4 x 2,' || fail "output: $(file "$tmp/out.png")"
"$root/usr/bin/pixmill" convert "$tmp/in.ppm" "$tmp/out.jpg" --quality 70 >/dev/null
file "$tmp/out.jpg" | grep -q 'JPEG image data.* 8x4,' || fail "output: $(file "$tmp/out.jpg")"
echo "deb test: passed ($(basename "$deb"), $(stat -c %s "$deb") bytes)"
