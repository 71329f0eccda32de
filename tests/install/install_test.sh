#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the whole tree elsewhere
# (so nothing may depend on the prefix it was installed to), and uses it as
# an outside project would: the command, pkg-config, find_package and the
# manual page. Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/root"
root="$tmp/root"

pc=$(find "$root" -name pixmill.pc)
[ -n "$pc" ] || fail "no pixmill.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$root/include/pixmill.h" ] || fail "header not installed"
[ -f "$libdir/cmake/pixmill/pixmillConfigVersion.cmake" ] || fail "no pixmillConfigVersion.cmake"
cmp -s "$root/share/man/man1/pixmill.1" "$src/man/pixmill.1" || fail "man page not installed as share/man/man1/pixmill.1"

# The command finds the library beside it, with no help from the environment.
[ "$("$root/bin/pixmill" version)" = "pixmill 1.0.0" ] || fail "installed command does not run"
loaded=$(ldd "$root/bin/pixmill" | awk '$1 == "libpixmill.so.1" { print $3 }')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libpixmill.so.1")" ] \
  || fail "installed command does not load the installed library: $(ldd "$root/bin/pixmill" | grep pixmill)"
printf 'P6\n4 2\n255\n' > "$tmp/in.ppm"
head -c 24 /dev/urandom >> "$tmp/in.ppm"
"$root/bin/pixmill" convert "$tmp/in.ppm" "$tmp/cli.png" --width 2 >/dev/null
file "$tmp/cli.png" | grep -q 'PNG image data, 2 x 1,' || fail "command output: $(file "$tmp/cli.png")"

# pkg-config: the prefix follows the moved tree.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion pixmill)" = "1.0.0" ] || fail "pkg-config version"
[ "$(realpath "$(pkg-config --variable=prefix pixmill)")" = "$(realpath "$root")" ] \
  || fail "pkg-config prefix $(pkg-config --variable=prefix pixmill) is not $root"
mkdir "$tmp/pc"
# shellcheck disable=SC2046 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror "$src/tests/install/consumer.c" -o "$tmp/pc/consumer" \
  $(pkg-config --cflags --libs pixmill) -Wl,-rpath,"$(pkg-config --variable=libdir pixmill)"
"$tmp/pc/consumer" "$tmp/pc" || fail "pkg-config consumer failed"
file "$tmp/pc/made.png" | grep -q 'PNG image data, 3 x 2,' || fail "pkg-config consumer output: $(file "$tmp/pc/made.png")"

# find_package(pixmill 1.0), and a major version the package is not.
"$cmake" -S "$src/tests/install/consumer" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_C_COMPILER="$cc" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log" >&2; fail "find_package(pixmill 1.0) failed"; }
"$cmake" --build "$tmp/cm" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log" >&2; fail "CMake consumer does not build"; }
"$tmp/cm/consumer" "$tmp/cm" || fail "CMake consumer failed"
file "$tmp/cm/made.png" | grep -q 'PNG image data, 3 x 2,' || fail "CMake consumer output: $(file "$tmp/cm/made.png")"
if "$cmake" -S "$src/tests/install/consumer" -B "$tmp/cm2" -DCMAKE_PREFIX_PATH="$root" \
     -DCMAKE_C_COMPILER="$cc" -DPIXMILL_WANTED=2.0 >"$tmp/cm2.log" 2>&1; then
  fail "find_package(pixmill 2.0) accepted version 1.0.0"
fi
grep -q 'compatible with requested version "2.0"' "$tmp/cm2.log" || fail "find_package(pixmill 2.0) failed for another reason: $(cat "$tmp/cm2.log")"
echo "install test: passed"
