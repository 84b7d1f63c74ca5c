#!/usr/bin/env bash
# The installed systemd unit template, checked by systemd-analyze verify for
# an instance as the README starts it. Usage: UnitFileTest.sh BUILD_DIR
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
output=$(systemd-analyze verify "$work/$instance" 2>&1)
status=$?
# verify passes some mistakes with a warning; any word from it fails here.
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "FAILED: systemd-analyze verify $instance ($status):"
  echo "$output"
  exit 1
fi
echo "passed: $instance"
