#!/usr/bin/env bash
# The manual pages as man shows them: each renders without one warning from
# groff -ww or man --warnings, and has the sections a reader looks for.
# Usage: ManPageTest.sh SHARE_DIR   (SHARE_DIR holds man/man1 and man/man8;
# each page as it is built, or compressed (.gz) as it is installed)
# Exit 77 (skipped) without man or groff.
set -uo pipefail
share=$1
command -v groff >/dev/null || { echo "skipped: no groff (scripts/setup installs groff-base)"; exit 77; }
command -v man >/dev/null || { echo "skipped: no man (scripts/setup installs man-db)"; exit 77; }

status=0
check() {
  local page=$1; shift
  [ -f "$page" ] || [ ! -f "$page.gz" ] || page=$page.gz
  [ -f "$page" ] || { echo "FAILED: no $page"; status=1; return; }
  local warnings
  warnings=$(gzip -dcf "$page" | groff -ww -man -Tutf8 -z 2>&1)
  [ -z "$warnings" ] || { echo "FAILED: groff -ww $page:"; echo "$warnings"; status=1; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAILED: man --warnings -l $page:"; echo "$warnings"; status=1; }
  local text
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
  for section in "$@"; do
    grep -qx "$section" <<<"$text" || { echo "FAILED: $page has no section $section"; status=1; }
  done
  echo "checked: $page"
}

check "$share/man/man1/fsgrab.1" NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "EXIT STATUS" FILES SECURITY LIMITATIONS \
  EXAMPLES "SEE ALSO"
check "$share/man/man8/fseventgrabber.8" NAME SYNOPSIS DESCRIPTION "EXIT STATUS" SECURITY "SEE ALSO"
exit "$status"
