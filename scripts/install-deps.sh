#!/usr/bin/env bash
# Installs everything pixmill needs to build, test and run on Debian 12.
# Idempotent and quiet when all is present; works as root or through sudo.
# --fuzz adds clang and its libFuzzer runtime, which only `make fuzz` needs;
# --browser adds chromium, which only `make demo-check` needs;
# --bench adds the tools `make peers` times pixmill beside, and what makes its photographs.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config make
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libheif-dev libraw-dev libstb-dev
  liblcms2-dev zlib1g-dev libjpeg62-turbo-dev libjxl-dev
  libimage-exiftool-perl python3-pil libwebp-dev
  libgtest-dev libbenchmark-dev libcli11-dev
  valgrind
  dpkg-dev file groff-base
  python3 python3-pytest python3-pil python3-distributed python3-setuptools python3-wheel python3-pip mypy
)
YYJSON_PACKAGES=(libyyjson0 libyyjson-dev)
for arg in "$@"; do
  case "$arg" in
    --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    --browser) PACKAGES+=(chromium) ;;
    --bench) PACKAGES+=(hyperfine time libvips-tools imagemagick graphicsmagick webp ffmpeg
                        libheif-examples python3-pil libjpeg-turbo-progs netpbm python3) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: run as root or install sudo" >&2
  exit 1
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

missing=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

need_yyjson=0
for p in "${YYJSON_PACKAGES[@]}"; do installed "$p" || need_yyjson=1; done
[ "$need_yyjson" -eq 0 ] && exit 0

# yyjson is packaged only from the next Debian release on. Fetch its two
# packages from that release with a throw-away source list and state
# directory, so the machine's own apt configuration is never touched.
# The archive URI is the one this machine already uses for Debian itself.
archive_uri() {
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    uri=$(awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i !~ /\]$/) { u=$i; s=$(i+1); break }
                           if (s !~ /security/ && u ~ /debian\/?$/) { print u; exit } }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    uri=$(awk 'BEGIN{RS=""; FS="\n"}
               { u=""; s=""; en=1
                 for (i=1;i<=NF;i++) {
                   if ($i ~ /^URIs:/)    { sub(/^URIs:[ \t]*/, "", $i); split($i, a, /[ \t]+/); u=a[1] }
                   if ($i ~ /^Suites:/)  { s=$i }
                   if ($i ~ /^Enabled:[ \t]*no/) { en=0 }
                 }
                 if (en && u != "" && s !~ /security/ && u ~ /debian\/?$/) { print u; exit } }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
}

uri=$(archive_uri)
if [ -z "$uri" ]; then
  echo "install-deps: no Debian archive found in the apt sources" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || { echo "install-deps: $keyring missing" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/state/lists/partial" "$tmp/cache/archives/partial" "$tmp/debs" "$tmp/parts"
# apt's download helper runs as the unprivileged _apt user: let it reach the scratch dirs.
chmod 755 "$tmp"
chmod 777 "$tmp/state/lists/partial" "$tmp/cache/archives/partial" "$tmp/debs"
cat > "$tmp/parts/trixie.sources" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: $keyring
SRC
APT_OPTS=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$tmp/parts"
  -o Dir::State="$tmp/state"
  -o Dir::State::status=/var/lib/dpkg/status
  -o Dir::Cache="$tmp/cache"
  -o Debug::NoLocking=1
)
echo "install-deps: fetching ${YYJSON_PACKAGES[*]} from Debian trixie"
apt-get "${APT_OPTS[@]}" update -qq
(cd "$tmp/debs" && apt-get "${APT_OPTS[@]}" download -qq "${YYJSON_PACKAGES[@]}")
"${SUDO[@]}" dpkg -i "$tmp"/debs/*.deb >/dev/null
