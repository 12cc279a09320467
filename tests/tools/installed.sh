#!/usr/bin/env bash
# From an installed tree alone: every manual page renders without a
# warning and says its name, msqlgate(1) has every option of --help,
# msql(3) every function of msql.h, Msqltcl(n) every command the
# extension makes; the installed browser's launcher starts the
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
# render SECTION/PAGE: the installed page as man shows it, 80 columns;
# its warnings, if any, in $prefix/warnings.
render() {
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/$1" 2>"$prefix/warnings"
}
for page in man1/quorvWish.1 man1/msqlgate.1 man1/msqlsh.1 man1/msqlbrowse.1 man3/msql.3 mann/Msqltcl.n; do
  name=$(basename "${page%.*}")
  if [ ! -f "$prefix/share/man/$page" ]; then
    echo "FAIL: $page is not installed"; rc=1; continue
  fi
  out=$(render "$page")
  if [ -s "$prefix/warnings" ]; then
    echo "FAIL: $page renders with warnings:"; cat "$prefix/warnings"; rc=1
  fi
  if ! grep -q "^NAME" <<<"$out" || ! grep -Eq "^ *$name( -|,) " <<<"$out"; then
    echo "FAIL: $page has no NAME section naming $name"; rc=1
  fi
done
# Every option that msqlgate --help lists has its entry in msqlgate(1).
page=$(render man1/msqlgate.1)
for opt in $("$prefix/bin/msqlgate" --help | grep -oE '^  --[a-z-]+'); do
  grep -Eq "^ {7}$opt( |,|$)" <<<"$page" || { echo "FAIL: msqlgate(1) has no entry for $opt"; rc=1; }
done
# Every function of msql.h is in msql(3), in its synopsis and described.
page=$(render man3/msql.3)
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$page")
described=$(sed -n '/^DESCRIPTION/,/^RETURN VALUE/p' <<<"$page")
for fn in $(grep -oE '\bmsql[A-Z][A-Za-z]*\(' "$prefix/include/msql.h" | tr -d '(' | sort -u); do
  grep -q "$fn(" <<<"$synopsis" && grep -Eq "^ {7}[A-Za-z, ]*\b$fn\b" <<<"$described" \
    || { echo "FAIL: msql(3) does not give and describe $fn"; rc=1; }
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
# The three programs tell one version, the build's.
want=$(sed -n 's/^project(quorvWish VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
for prog in msqlsh msqlgate msqlbrowse; do
  said=$("$prefix/bin/$prog" --version 2>&1 || true)
  [ "$said" = "$prog (quorvWish) $want" ] || { echo "FAIL: $prog --version said \"$said\", not $want"; rc=1; }
done
# Every command the installed Msqltcl makes has its entry in Msqltcl(n).
page=$(render mann/Msqltcl.n)
commands=$(printf 'package require Msqltcl\nputs [lsort [info commands msql*]]\nexit 0\n' >"$prefix/cmds.tcl"
           cd / && timeout 60 "$prefix/bin/quorvWish" "$prefix/cmds.tcl" 2>&1 || true)
[[ "$commands" =~ ^msqlconnect( msql[a-z]+)+$ || "$commands" =~ ^(msql[a-z]+ )+msqlconnect( msql[a-z]+)*$ ]] \
  || { echo "FAIL: the installed shell listed no Msqltcl commands: $commands"; rc=1; }
for cmd in $commands; do
  sed -n '/^COMMANDS/,/^ERRORS/p' <<<"$page" | grep -Eq "^ {7}$cmd( |$)" \
    || { echo "FAIL: Msqltcl(n) has no entry for $cmd"; rc=1; }
done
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
