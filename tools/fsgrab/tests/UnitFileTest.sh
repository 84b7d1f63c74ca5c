#!/usr/bin/env bash
# The installed systemd unit template, checked by systemd-analyze verify for
# an instance as the README starts it, and its sandbox by systemd-analyze
# security, which must score it at most 4. Usage: UnitFileTest.sh BUILD_DIR
# Exit 77 (skipped) without systemd-analyze.
set -uo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze here (scripts/setup installs systemd)"; exit 77; }

work=$(mktemp -d /tmp/fsgrab-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "FAILED: cmake --install"; exit 1; }
template="$work/prefix/lib/systemd/system/fsgrab@.service"
[ -f "$template" ] || { echo "FAILED: no $template"; exit 1; }
grep -q "^ExecStart=$work/prefix/bin/fsgrab " "$template" || { echo "FAILED: ExecStart does not name the installed fsgrab:"; cat "$template"; exit 1; }

instance="fsgrab@$(systemd-escape -p /srv/data).service"
cp "$template" "$work/$instance"
# It runs man for each Documentation page: the installed ones are found.
output=$(MANPATH="$work/prefix/share/man" systemd-analyze verify "$work/$instance" 2>&1)
status=$?
# verify passes some mistakes with a warning; any word from it fails here.
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "FAILED: systemd-analyze verify $instance ($status):"
  echo "$output"
  exit 1
fi
# The sandbox: systemd's own measure of what the service is exposed to, from
# 0 (everything locked) to 10 (nothing); 9.6 without any of it.
report=$(cd "$work" && systemd-analyze security --offline=true "$instance" 2>&1)
score=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }'; then
  echo "FAILED: systemd-analyze security scores $instance ${score:-without a score}, more than 4:"
  echo "$report"
  exit 1
fi
echo "passed: $instance, exposure $score"
