#!/usr/bin/env bash
# The manual page renders without warnings and names every subcommand and
# every flag that the command's own --help lists.
# Usage: man_test.sh MAN_PAGE PIXMILL
set -euo pipefail
page=$1 cli=$2
fail() { echo "man page test: $*" >&2; exit 1; }

warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warnings: $warnings"
text=$(LC_ALL=C groff -man -Tascii -P-cbou "$page" 2>/dev/null)
grep -q '^NAME' <<<"$text" || fail "no NAME section"

missing=()
commands=$("$cli" --help | awk '/^Subcommands:/ { on = 1; next } on && NF { print $1 }')
[ -n "$commands" ] || fail "no subcommands in '$cli --help'"
for c in $commands; do
  grep -qE "^ +(pixmill .*)?\b$c\b" <<<"$text" || missing+=("command $c")
  for flag in $("$cli" "$c" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    grep -qF -- "$flag" <<<"$text" || missing+=("$c $flag")
  done
done
for flag in $("$cli" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
  grep -qF -- "$flag" <<<"$text" || missing+=("$flag")
done
[ "${#missing[@]}" -eq 0 ] || fail "not described: ${missing[*]}"
echo "man page test: passed ($(wc -w <<<"$commands") commands)"
