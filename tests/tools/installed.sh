#!/usr/bin/env bash
# From an installed tree alone: every manual page renders without a
# warning and says its name, the installed browser's launcher starts the
# browser (its --help), and the installed server and monitor work
# together, at a terminal (a pseudo-terminal from script(1)) and in a
# script.
set -euo pipefail
build=$1
. "$(dirname "$0")/lib.sh"
scratch_dir installed
prefix=$dir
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
for f in bin/msqlbrowse share/quorvwish/msqlbrowse.tcl share/quorvwish/msqlbrowse/worker.tcl \
         share/quorvwish/sample/shop.sql; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed"; rc=1; }
done
# The launcher runs the installed browser in the installed shell, which
# answers with its usage line (a display is needed, as always).
help=$("$prefix/bin/msqlbrowse" --help 2>&1 || true)
if ! grep -q "usage: msqlbrowse" <<<"$help"; then
  echo "FAIL: $prefix/bin/msqlbrowse --help: $help"; rc=1
fi
start_gate "$prefix/bin/msqlgate" "$prefix/share/msqlgate/sample.sql"
export MSQLSH_HISTORY=$prefix/history
csv=$("$prefix/bin/msqlsh" --csv sample -e "select name from staff where id = 2" 2>&1 || true)
if [ "$csv" != $'name\nBo Lindqvist' ]; then
  echo "FAIL: the installed msqlsh -e printed: $csv"; rc=1
fi
# At a terminal: the prompt, a table, and the line kept in the history.
session=$(printf 'select count(*) from dept;\n\\q\n' \
  | timeout 20 script -qec "$prefix/bin/msqlsh sample" /dev/null 2>&1 || true)
if ! grep -q "msqlsh \[sample\]> " <<<"$session" || ! grep -q "| 2 " <<<"$session"; then
  echo "FAIL: the installed msqlsh at a terminal showed:"; echo "$session"; rc=1
fi
if ! grep -q "count" "$prefix/history" 2>/dev/null; then
  echo "FAIL: the terminal session left no history in $prefix/history"; rc=1
fi
# The installed browser runs a query, in its worker, against the
# installed server, and writes its window as a PNG.
shot=$prefix/browse.png
browse=$(XDG_CONFIG_HOME=$prefix/config timeout 60 "$prefix/bin/msqlbrowse" --db sample \
  --query "select name from staff order by id" --screenshot "$shot" 2>&1) || {
  echo "FAIL: the installed msqlbrowse's screenshot run: $browse"; rc=1; }
if [ "$(head -c 4 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e47 ]; then
  echo "FAIL: the installed msqlbrowse wrote no PNG"; rc=1
fi
[ $rc = 0 ] && echo "installed pages, launcher, browser, server and monitor: ok"
exit $rc
