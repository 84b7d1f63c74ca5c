#!/usr/bin/env bash
# Prints how long fsgrab -r and inotifywait -m -r each take to report the
# creation of N files (default 2000) made in a burst, from the first file
# created to the last line printed, and how many write calls each made for
# it (/proc/PID/io). Several fsgrab programs may be given, for one run that
# compares builds. Needs root (fsgrab) and inotifywait.
#   bash tools/fsgrab/bench/compare-with-inotifywait.sh build/bin/fsgrab [OTHER_FSGRAB...] [N]
set -euo pipefail
programs=()
count=2000
for argument in "$@"; do
  if [[ "$argument" =~ ^[0-9]+$ ]]; then count=$argument; else programs+=("$argument"); fi
done
[ ${#programs[@]} -gt 0 ] || { echo "usage: $0 FSGRAB... [N]" >&2; exit 2; }

now_ms() { date +%s%3N; }

# Runs "$@" on a fresh directory, makes $count files, and prints the time
# until the output holds $count lines matching the pattern, and the writes.
measure() {
  local pattern=$1; shift
  local dir out pid start end writes
  dir=$(mktemp -d /tmp/fsgrab-bench-XXXXXX)
  out=$(mktemp /tmp/fsgrab-bench-out-XXXXXX)
  "$@" "$dir" >"$out" 2>/dev/null &
  pid=$!
  sleep 1
  start=$(now_ms)
  for ((i = 0; i < count; i++)); do : >"$dir/f$i"; done
  until [ "$(grep -c -- "$pattern" "$out")" -ge "$count" ]; do
    sleep 0.01
    if [ $(( $(now_ms) - start )) -gt 30000 ]; then echo "timed out"; break; fi
  done
  end=$(now_ms)
  writes=$(awk '/^syscw:/ { print $2 }' "/proc/$pid/io")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$dir" "$out"
  echo "$((end - start)) ms, $writes write calls"
}

echo "files created: $count"
for fsgrab in "${programs[@]}"; do
  echo "$fsgrab -r: $(measure '^created ' "$fsgrab" -r)"
done
# inotifywait buffers its output when it goes to a file; line buffering makes it comparable.
echo "inotifywait -m -r: $(measure ' CREATE ' stdbuf -oL inotifywait -q -m -r -e create)"
