#!/usr/bin/env bash
# Database scripts without a display: package Msqltcl in a plain tclsh,
# from the build tree and from an installed tree, against a msqlgate of
# its own; and which copy of the client library each process uses: the
# shared library in tclsh, the executable's own in quorvWish, never both.
set -euo pipefail
build=$1 src=$2
. "$(dirname "$0")/lib.sh"
scratch_dir headless
cmake --install "$build" --prefix "$dir/prefix" >/dev/null

# An instrumented extension needs the sanitizers' runtime first in a
# program that isn't instrumented itself.
preload=""
if grep -q '^QW_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi

start_gate "$build/server/msqlgate" "$src/server/sample.sql"

cat >"$dir/job.tcl" <<'TCL'
# A cron job's kind of script: a query, its rows, and which client
# library the process has mapped.
if {[llength $argv]} { lappend auto_path [lindex $argv 0] }
package require Msqltcl
set h [msqlconnect]
msqluse $h sample
puts [msqlsel -list $h "select name from staff where dept = 'research' order by id"]
msqlclose $h
set f [open /proc/self/maps]
set maps [read $f]
close $f
puts "shared client library: [regexp {/libmsql\.so} $maps]"
exit 0
TCL

rc=0
want_rows='{{Ada Moreno}} {{Chidi Okafor}}'
check() {
  local what=$1 out=$2 shared=$3
  if [[ "$out" != "$want_rows"$'\n'"shared client library: $shared" ]]; then
    echo "FAIL: $what printed:"; echo "$out"; rc=1
  fi
}
out=$(env -u DISPLAY LD_PRELOAD="$preload" tclsh "$dir/job.tcl" "$build/msqltcl" 2>&1) || true
check "tclsh with the build tree's Msqltcl" "$out" 1
out=$(env -u DISPLAY LD_PRELOAD="$preload" tclsh "$dir/job.tcl" "$dir/prefix/lib/msqltcl" 2>&1) || true
check "tclsh with the installed Msqltcl" "$out" 1
# With no directory named: the index the install puts where tclsh looks
# by itself (PREFIX/lib/tcltk, on the default path for /usr/local).
out=$(env -u DISPLAY LD_PRELOAD="$preload" TCLLIBPATH="$dir/prefix/lib/tcltk" tclsh "$dir/job.tcl" 2>&1) || true
check "tclsh with the installed index in lib/tcltk" "$out" 1
default=$(echo 'puts [expr {"/usr/local/lib/tcltk" in $auto_path}]' | env -u TCLLIBPATH tclsh)
[ "$default" = 1 ] || { echo "FAIL: /usr/local/lib/tcltk is not on tclsh's own auto_path"; rc=1; }
out=$(QUORV_LIBRARY="$src/lib/libquorvTcl.tcl" "$build/quorvWish" "$dir/job.tcl" "$build/msqltcl" 2>&1) || true
check "quorvWish" "$out" 0
[ $rc = 0 ] && echo "headless scripts and the client library's copies: ok"
exit $rc
