#!/usr/bin/env bash
# The README's first command from a fresh clone: as root with no sudo on the
# PATH it builds and shows events; as another user it builds and shows the
# events of a tree of its own, and asks sudo for nothing. Usage: ReadmeCommandsTest.sh SOURCE_DIR
# Exit 77 (skipped) without root, git or a git checkout to clone.
set -uo pipefail
source_dir=$1

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root: to watch, and to run as another user"
command -v git >/dev/null || skip "no git to clone with"
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || skip "$source_dir is not a git checkout"

work=$(mktemp -d /tmp/fsgrab-readme-XXXXXX)
fsgrab_pid=
cleanup() {
  [ -n "$fsgrab_pid" ] && kill -9 "$fsgrab_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

git clone -q "$source_dir" "$work/clone" || fail "git clone"

# The PATH again, through links, without sudo.
mkdir "$work/path"
IFS=: read -r -a path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  for program in "$dir"/*; do
    name=${program##*/}
    [ -x "$program" ] && [ "$name" != sudo ] && [ ! -e "$work/path/$name" ] && ln -s "$program" "$work/path/$name"
  done
done
PATH="$work/path" command -v sudo >/dev/null && fail "sudo is still on the PATH"

watched="$work/watched"
mkdir "$watched"

# As root: the build's progress on standard error, then events on standard output.
(cd "$work/clone" && PATH="$work/path" exec bash scripts/fsgrab -r "$watched" >"$work/root.out" 2>"$work/root.err") &
fsgrab_pid=$!
seen=no
for ((i = 0; i < 3000; i++)); do
  kill -0 "$fsgrab_pid" 2>/dev/null || break
  if grep -q "^== running fsgrab" "$work/root.err"; then
    touch "$watched/hello-$i"
    if grep -q "^created $watched/hello-" "$work/root.out"; then
      seen=yes
      break
    fi
  fi
  sleep 0.1
done
[ "$seen" = yes ] || fail "no event line from bash scripts/fsgrab as root without sudo"
grep -q "^== building fsgrab and fseventgrabber" "$work/root.err" || fail "no step shown"
grep -q "Built target fsgrab" "$work/root.err" || fail "the build's own progress is not shown"
[ ! -e "$work/clone/build-fsgrab/bin/kiv_client_tests" ] || fail "tests were built"
kill -INT "$fsgrab_pid"
wait "$fsgrab_pid"
status=$?
fsgrab_pid=
[ "$status" -eq 0 ] || fail "fsgrab ended with $status after Ctrl-C"

# As a user with sudo: it builds and watches a tree of its own as that user,
# without sudo. This sudo records how it was called and runs the command
# unprivileged; the whole suite it only records.
mkdir "$work/fake-sudo"
cat >"$work/fake-sudo/sudo" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/sudo-calls"
[ "\$1" = bash ] && exit 0
exec "\$@"
FAKE
chmod 755 "$work/fake-sudo/sudo"
chown -R 65534:65534 "$work/clone" "$watched"
touch "$work/sudo-calls" && chmod 666 "$work/sudo-calls"
(cd "$work/clone" && HOME="$work" PATH="$work/fake-sudo:$work/path" \
  exec setpriv --reuid=65534 --regid=65534 --clear-groups bash scripts/fsgrab -r "$watched" >"$work/user.out" 2>"$work/user.err") &
fsgrab_pid=$!
seen=no
for ((i = 0; i < 3000; i++)); do
  kill -0 "$fsgrab_pid" 2>/dev/null || break
  if grep -q "^== running fsgrab" "$work/user.err"; then
    setpriv --reuid=65534 --regid=65534 --clear-groups touch "$watched/mine-$i"
    if grep -q "^created $watched/mine-" "$work/user.out"; then
      seen=yes
      break
    fi
  fi
  sleep 0.1
done
[ "$seen" = yes ] || fail "no event line from bash scripts/fsgrab as a user without root"
kill -INT "$fsgrab_pid"
wait "$fsgrab_pid"
status=$?
fsgrab_pid=
[ "$status" -eq 0 ] || fail "fsgrab run unprivileged ended with $status after Ctrl-C"
[ ! -s "$work/sudo-calls" ] || fail "sudo was called as: $(cat "$work/sudo-calls")"

# The suite, started from the scripts' own folder, asks sudo for itself.
: >"$work/sudo-calls"
(cd "$work/clone/scripts" && HOME="$work" PATH="$work/fake-sudo:$work/path" \
  setpriv --reuid=65534 --regid=65534 --clear-groups bash test >"$work/suite.out" 2>"$work/suite.err") ||
  fail "bash scripts/test as a user ended with $?"
[ "$(cat "$work/sudo-calls")" = "bash $work/clone/scripts/test" ] ||
  fail "sudo was called for the suite as: $(cat "$work/sudo-calls")"
echo "passed"
