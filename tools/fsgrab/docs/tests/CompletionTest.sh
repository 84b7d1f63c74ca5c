#!/usr/bin/env bash
# fsgrab's bash completion, found the way bash-completion finds it: by the
# command's name under XDG_DATA_DIRS. First a real TAB in an interactive bash
# on a terminal, then a table of command lines given to the completion.
# Usage: CompletionTest.sh [SHARE_DIR]   (SHARE_DIR holds bash-completion/;
# without it, the installed completion is used)
# Exit 77 (skipped) without bash-completion or script(1).
set -uo pipefail
share=${1:-}

loader=/usr/share/bash-completion/bash_completion
[ -f "$loader" ] || { echo "skipped: no $loader (scripts/setup installs bash-completion)"; exit 77; }
command -v script >/dev/null || { echo "skipped: no script(1) for a terminal (util-linux)"; exit 77; }

work=$(mktemp -d /tmp/fsgrab-completion-pkg-XXXXXX)
script_pid=
cleanup() {
  [ -n "$script_pid" ] && kill "$script_pid" 2>/dev/null
  exec 3>&-
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# A home of its own, so that no completion of the user's own shadows the one
# under test.
export HOME=$work/home BASH_COMPLETION_USER_DIR=$work/home/completion
mkdir -p "$HOME"
if [ -n "$share" ]; then
  [ -f "$share/bash-completion/completions/fsgrab" ] || fail "no $share/bash-completion/completions/fsgrab"
  share=$(cd "$share" && pwd)  # the shells below run elsewhere
  export XDG_DATA_DIRS=$share:/usr/local/share:/usr/share
else
  unset XDG_DATA_DIRS
fi
cat >"$work/rc" <<RC
PS1='ready\$ '
source $loader
bind 'set show-all-if-ambiguous on'
bind 'set bell-style none'
RC

# Waits until the terminal's output holds `pattern`; the bound only ends a
# shell that never answers.
wait_for() {
  local pattern=$1
  for ((i = 0; i < 600; i++)); do
    tr -d '\r' <"$work/terminal" | grep -qE -- "$pattern" && return 0
    kill -0 "$script_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "--- terminal:"; cat -A "$work/terminal"
  fail "the terminal never showed /$pattern/"
}

# A real TAB: typed only once the prompt shows, so that readline, not the
# terminal's line editing, reads it.
mkfifo "$work/keys"
: >"$work/terminal"
(cd "$work" && TERM=dumb exec script -q -c "bash --noprofile --rcfile $work/rc -i" /dev/null <"$work/keys" >>"$work/terminal" 2>&1) &
script_pid=$!
exec 3>"$work/keys"
wait_for '^ready\$ '
# Readline takes the keys in order: whatever the TAB lists is on the terminal
# before the line that ends the session prints its mark.
printf 'fsgrab --re\t\025echo tab-$((6 * 7))\n' >&3
wait_for '^tab-42$'
printf 'exit\n' >&3
exec 3>&-
wait "$script_pid"
script_pid=
tr -d '\r' <"$work/terminal" | grep -qE -- '^--recursive +--resync *$' ||
  { cat -A "$work/terminal"; fail "fsgrab --re<TAB> did not list --recursive --resync"; }
echo "passed: fsgrab --re<TAB> lists --recursive --resync"

# The completion itself, given each command line as readline would: what it
# offers, sorted, for the last word. The directory holds a file, a directory
# and a directory whose name looks like an option.
mkdir -p "$work/here/dir" "$work/here/-x"
touch "$work/here/file"
offers() {
  (cd "$work/here" && bash --noprofile --norc -c '
    source '"$loader"'
    __load_completion fsgrab || { echo "no completion loaded"; exit 1; }
    line=$1
    COMP_LINE=$line COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}$'"'"'='"'"'
    # compopt works only under readline; what it would set is not compared.
    compopt() { :; }
    _fsgrab fsgrab "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    [ ${#COMPREPLY[@]} -gt 0 ] && printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' _ "$1")
}

status=0
while IFS='|' read -r line expected; do
  got=$(offers "$line")
  if [ "$got" != "$expected" ]; then
    echo "FAILED: '$line<TAB>' offers '$got', expected '$expected'"
    status=1
  fi
done <<'CASES'
fsgrab --re|--recursive --resync
fsgrab --js|--json
fsgrab -r --fromf|--fromfile
fsgrab |-x dir
fsgrab -r d|dir
fsgrab -o |-x dir file
fsgrab --outfile f|file
fsgrab --outfile=f|file
fsgrab -g |-x dir file
fsgrab -e |created deleted modified renamed
fsgrab -e re|renamed
fsgrab --event created,|created,created created,deleted created,modified created,renamed
fsgrab -r --event=created,mo|created,modified
fsgrab --timeout |
fsgrab -- |-x dir
CASES
[ "$status" -eq 0 ] && echo "passed: the table of command lines"
exit "$status"
