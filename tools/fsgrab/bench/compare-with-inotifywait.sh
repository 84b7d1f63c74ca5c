#!/usr/bin/env bash
# Prints how long fsgrab -r and inotifywait -m -r each take to report the
# creation of N files (default 2000) made in a burst: from the first file
# created to the last line printed. Needs root (fsgrab) and inotifywait.
#   bash tools/fsgrab/bench/compare-with-inotifywait.sh build/bin/fsgrab [N]
set -euo pipefail
fsgrab=${1:?path of fsgrab}
count=${2:-2000}

now_ms() { date +%s%3N; }

# Runs "$@" on a fresh directory, makes $count files, and prints the time
# until the output holds $count lines matching the pattern.
measure() {
  local pattern=$1; shift
  local dir out pid start end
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
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$dir" "$out"
  echo $((end - start))
}

echo "files created: $count"
echo "fsgrab -r:         $(measure '^created ' "$fsgrab" -r) ms"
# inotifywait buffers its output when it goes to a file; line buffering makes it comparable.
echo "inotifywait -m -r: $(measure ' CREATE ' stdbuf -oL inotifywait -q -m -r -e create) ms"
