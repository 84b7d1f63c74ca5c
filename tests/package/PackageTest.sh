#!/usr/bin/env bash
# The Debian package, as a user gets it: made by the README's command, put on
# this machine with apt-get, used from the installed paths, then removed.
#   PackageTest.sh build SOURCE_DIR PACKAGE_BUILD_DIR
#   PackageTest.sh install SOURCE_DIR PACKAGE_BUILD_DIR
# The install step changes the machine, so it runs alone (one at a time on
# the machine too: a lock file), leaves alone a machine that has fsgrab
# installed already, and removes the package whatever happens once it has
# installed it. Exit 77 (skipped) without root, dpkg or apt-get.
set -uo pipefail
step=$1 source_dir=$2 package_build=$3

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

command -v dpkg >/dev/null && command -v apt-get >/dev/null || skip "not a Debian system: no dpkg or apt-get"
[ "$(id -u)" -eq 0 ] || skip "needs root: to install the package, and to watch"

if [ "$step" = build ]; then
  deb=$(bash "$source_dir/scripts/package" "$package_build" 2>"$package_build.log" | tail -n 1) ||
    { cat "$package_build.log"; fail "scripts/package"; }
  [ -f "$deb" ] || { cat "$package_build.log"; fail "scripts/package named no package: '$deb'"; }
  echo "passed: $deb"
  exit 0
fi

debs=("$package_build"/fsgrab_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one package in $package_build: ${debs[*]}"
deb=${debs[0]}

# One package test on the machine at a time, whichever checkout runs it.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp  # a container may have no /run/lock
exec 9>"$lock_dir/kivfileevent-package-test.lock" || fail "cannot open the package test lock"
flock -w 1800 9 || fail "the package test lock stayed taken"

if dpkg-query -W -f='${Status}' fsgrab 2>/dev/null | grep -q 'ok installed'; then
  skip "a package fsgrab is installed already; this test installs and removes its own"
fi
for program in /usr/bin/fsgrab /usr/bin/fseventgrabber; do
  [ ! -e "$program" ] || skip "$program is there already, from no package of ours"
done
# The package makes the grabber's account and removes it on purge.
for database in passwd group; do
  ! getent "$database" fseventgrabber >/dev/null || skip "an account fseventgrabber ($database) is there already"
done

work=$(mktemp -d /tmp/fsgrab-package-pkg-XXXXXX)
chmod 755 "$work"
installed=no
watch_pid=
cleanup() {
  [ -n "$watch_pid" ] && kill -9 "$watch_pid" 2>/dev/null
  if [ "$installed" = yes ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq fsgrab >/dev/null 2>&1 ||
      dpkg --purge fsgrab >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP  # a stopped test still removes the package

# A copy that apt's own user may read, so that apt needs no exception for it.
cp "$deb" "$work/" && chmod 644 "$work/${deb##*/}"
deb=$work/${deb##*/}

# What the package holds, and which of its paths are here before it.
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | sed 's|/$||' | grep -v '^$' >"$work/contents"
: >"$work/new"
while read -r path; do
  [ -e "$path" ] || echo "$path" >>"$work/new"
done <"$work/contents"

installed=yes
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install $deb"; }

status=0
check() { "$@" || { echo "FAILED: $*"; status=1; }; }

# The grabber's account: a system uid of its own, its own group, no home,
# no shell, no password.
IFS=: read -r _ _ account_uid account_gid _ account_home account_shell < <(getent passwd fseventgrabber)
IFS=: read -r _ _ group_gid _ < <(getent group fseventgrabber)
if [ -z "${account_uid:-}" ]; then
  echo "FAILED: no account fseventgrabber after install"; status=1
else
  check [ "$account_uid" -gt 0 ] && check [ "$account_uid" -lt 1000 ]
  check [ "$account_gid" = "${group_gid:-}" ]
  check [ "$account_home" = /nonexistent ]
  check [ "$account_shell" = /usr/sbin/nologin ]
  check [ "$(getent passwd | awk -F: -v uid="$account_uid" '$3 == uid' | wc -l)" -eq 1 ]
  check [ "$(passwd -S fseventgrabber | awk '{ print $2 }')" = L ]
fi
# dpkg may be told to leave out documentation (path-exclude); then so may we.
excluded() {
  local pattern
  while read -r pattern; do
    # shellcheck disable=SC2053
    [[ -n $pattern && $1 == $pattern ]] && return 0
  done < <(sed -n 's/^path-exclude[= ]*//p' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null)
  return 1
}

# dpkg -L lists what the package is made of, each one on the disk.
dpkg -L fsgrab >"$work/listed" || fail "dpkg -L fsgrab"
libdir=$(dirname "$(grep '/libkiv_client\.a$' "$work/listed")")
for path in /usr/bin/fsgrab /usr/bin/fseventgrabber /usr/lib/systemd/system/fsgrab@.service \
  /usr/share/man/man1/fsgrab.1.gz /usr/share/man/man8/fseventgrabber.8.gz \
  /usr/share/bash-completion/completions/fsgrab \
  /usr/share/doc/fsgrab/README.md /usr/share/doc/fsgrab/copyright /usr/share/doc/fsgrab/changelog.gz \
  /usr/include/kivfileevent/GrabberClient.h "$libdir/libkiv_client.a" \
  "$libdir/cmake/KivFileEvent/KivFileEventConfig.cmake"; do
  grep -qx "$path" "$work/listed" || { echo "FAILED: dpkg -L fsgrab does not list $path"; status=1; }
done
while read -r path; do
  [ -e "$path" ] || excluded "$path" || { echo "FAILED: $path is listed but not there"; status=1; }
done <"$work/listed"
# Each shared library the programs load comes from a package it depends on.
depends=$(dpkg-query -W -f='${Depends}' fsgrab)
for program in /usr/bin/fsgrab /usr/bin/fseventgrabber; do
  for library in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldd "$program" | awk -v name="$library" '$1 == name { print $3 }')
    # The dynamic loader (NEEDED by a program with the C++ runtime linked in)
    # is listed by its path alone.
    [ -n "$path" ] || path=$(ldd "$program" | awk -v name="/$library" 'substr($1, length($1) - length(name) + 1) == name { print $1 }')
    # dpkg knows a file by the path its package gave, which /lib being /usr/lib
    # and the library's own links may hide.
    real=$(realpath "$path")
    owner=
    for known in "$path" "$real" "/usr$path" "${real#/usr}"; do
      owner=$(dpkg -S "$known" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [[ -n $owner && (", $depends," == *", $owner "* || ", $depends," == *", $owner,"*) ]] ||
      { echo "FAILED: $program loads $library ($path, of '$owner'), which Depends ($depends) does not name"; status=1; }
  done
done

# The installed fsgrab, found on the PATH, runs its grabber from beside it.
[ "$(command -v fsgrab)" = /usr/bin/fsgrab ] || { echo "FAILED: fsgrab on the PATH is '$(command -v fsgrab)'"; status=1; }
version=$(fsgrab --version)
[ "$version" = "fsgrab $(dpkg-deb -f "$deb" Version)" ] ||
  { echo "FAILED: fsgrab --version says '$version'"; status=1; }
mkdir "$work/watched"
fsgrab -r -1 -e created --format '%p' "$work/watched" >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
for ((i = 0; i < 600; i++)); do
  grep -q '^fsgrab: watching 1 director' "$work/watch.err" && break
  kill -0 "$watch_pid" 2>/dev/null || break
  sleep 0.1
done
# The grabber it runs is of the account, which no other process shares.
grabber_pid=$(ps -o pid= --ppid "$watch_pid" | head -n 1 | tr -d ' ')
grabber_uid=$(awk '$1 == "Uid:" { print $2 $3 $4 $5 }' "/proc/$grabber_pid/status" 2>/dev/null)
[ -n "${account_uid:-}" ] && [ "$grabber_uid" = "$account_uid$account_uid$account_uid$account_uid" ] ||
  { echo "FAILED: the grabber ($grabber_pid) runs as uid '$grabber_uid', not fseventgrabber's ('${account_uid:-}')"; status=1; }
mkdir -p "$work/watched/sub" && touch "$work/watched/sub/hello"
for ((i = 0; i < 600; i++)); do
  kill -0 "$watch_pid" 2>/dev/null || break
  sleep 0.1
done
kill -9 "$watch_pid" 2>/dev/null
wait "$watch_pid"
watch_status=$?
watch_pid=
[ "$watch_status" -eq 0 ] && [ "$(cat "$work/watch.out")" = "$work/watched/sub" ] ||
  { echo "FAILED: fsgrab -r -1 ended $watch_status with:"; cat "$work/watch.out" "$work/watch.err"; status=1; }

# man finds the page by name; the completion is found where bash-completion
# looks; the unit names the installed fsgrab.
if ! excluded /usr/share/man/man1/fsgrab.1.gz; then
  check [ "$(man -w fsgrab)" = /usr/share/man/man1/fsgrab.1.gz ]
  check bash "$source_dir/tools/fsgrab/docs/tests/ManPageTest.sh" /usr/share
fi
completion=$(bash "$source_dir/tools/fsgrab/docs/tests/CompletionTest.sh")
case $? in
  0 | 77) echo "$completion" ;;
  *) echo "$completion"; echo "FAILED: the installed completion"; status=1 ;;
esac
# The changelog names the version that dpkg installed.
if ! excluded /usr/share/doc/fsgrab/changelog.gz; then
  check [ "$(gzip -dc /usr/share/doc/fsgrab/changelog.gz | head -n 1 | cut -d ' ' -f 1-2)" = "fsgrab ($(dpkg-deb -f "$deb" Version))" ]
fi
check grep -q '^ExecStart=/usr/bin/fsgrab ' /usr/lib/systemd/system/fsgrab@.service
# systemctl cat asks the running manager; without one, systemd-analyze reads
# the same search path.
if [ -d /run/systemd/system ]; then
  check systemctl cat fsgrab@.service
elif command -v systemd-analyze >/dev/null; then
  # grep reads it all (no -q): one that leaves early may fail the writer
  # with SIGPIPE, and with it the pipeline under pipefail.
  systemd-analyze cat-config systemd/system/fsgrab@.service 2>&1 |
    grep -x '# /usr/lib/systemd/system/fsgrab@.service' >/dev/null || { echo "FAILED: systemd does not find the unit"; status=1; }
fi

# A program finds the library's CMake package in the system's places.
mkdir "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(Parent LANGUAGES CXX)
find_package(KivFileEvent 0.1 REQUIRED)
get_target_property(grabber Kiv::fseventgrabber LOCATION)
message(STATUS "grabber: ${grabber}")
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" >"$work/parent.log" 2>&1 &&
  grep -q 'grabber: /usr/bin/fseventgrabber$' "$work/parent.log" ||
  { cat "$work/parent.log"; echo "FAILED: find_package(KivFileEvent) against the package"; status=1; }

# Removed, it leaves nothing: every path it brought is gone, and every one
# that was here before it still is. A grabber still running as the account
# does not hold the purge up.
fsgrab -r "$work/watched" >/dev/null 2>"$work/running.err" &
watch_pid=$!
for ((i = 0; i < 600; i++)); do
  grep -q '^fsgrab: watching 1 director' "$work/running.err" && break
  kill -0 "$watch_pid" 2>/dev/null || break
  sleep 0.1
done
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq fsgrab >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get purge fsgrab"; }
installed=no
kill -9 "$watch_pid" 2>/dev/null
wait "$watch_pid" 2>/dev/null
watch_pid=
dpkg-query -W -f='${Status}' fsgrab 2>/dev/null | grep -q 'ok installed' && { echo "FAILED: still installed"; status=1; }
while read -r path; do
  [ ! -e "$path" ] || { echo "FAILED: left behind: $path"; status=1; }
done <"$work/new"
for database in passwd group; do
  ! getent "$database" fseventgrabber >/dev/null || { echo "FAILED: purge left the $database entry fseventgrabber"; status=1; }
done
for record in /var/lib/dpkg/info/fsgrab.*; do
  [ ! -e "$record" ] || { echo "FAILED: dpkg still keeps $record"; status=1; }
done
while read -r path; do
  grep -qx "$path" "$work/new" || [ -e "$path" ] || { echo "FAILED: removed what was here before: $path"; status=1; }
done <"$work/contents"

[ "$status" -eq 0 ] && echo "passed: installed from $deb, used and removed"
exit "$status"
