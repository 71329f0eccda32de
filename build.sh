#!/bin/sh
# Front door for a fresh Debian 12 machine, where even make may be missing:
# installs what pixmill needs, then runs the make target named (demo, test,
# sanitize, tsan, memcheck, bench, ...).
set -e
cd "$(dirname "$0")"
bash scripts/install-deps.sh
exec make "$@"
