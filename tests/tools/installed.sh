#!/usr/bin/env bash
# From an installed tree alone: every manual page renders without a
# warning and says its name, and the installed browser's launcher starts
# the browser (its --help).
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/qw-installed-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
rc=0
for page in quorvWish msqlgate msqlsh msqlbrowse; do
  file=$prefix/share/man/man1/$page.1
  if [ ! -f "$file" ]; then
    echo "FAIL: $page.1 is not installed"; rc=1; continue
  fi
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>"$prefix/warnings")
  if [ -s "$prefix/warnings" ]; then
    echo "FAIL: $page.1 renders with warnings:"; cat "$prefix/warnings"; rc=1
  fi
  if ! grep -q "^NAME" <<<"$out" || ! grep -qi "^ *$page - " <<<"$out"; then
    echo "FAIL: $page.1 has no NAME section naming $page"; rc=1
  fi
done
for f in bin/msqlbrowse share/quorvwish/msqlbrowse.tcl share/quorvwish/sample/shop.sql; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed"; rc=1; }
done
# The launcher runs the installed browser in the installed shell, which
# answers with its usage line (a display is needed, as always).
help=$("$prefix/bin/msqlbrowse" --help 2>&1 || true)
if ! grep -q "usage: msqlbrowse" <<<"$help"; then
  echo "FAIL: $prefix/bin/msqlbrowse --help: $help"; rc=1
fi
[ $rc = 0 ] && echo "installed pages and launcher: ok"
exit $rc
