#!/usr/bin/env bash
# make serve and make stop (scripts/serve.sh) in a run dir of their own,
# and the build tree's bin/ that the README puts on PATH: the server
# starts with the sample databases and says how to use it, a second start
# finds it, the data stays from one start to the next, a stale pid file
# harms nobody, and stop stops it by its pid.
#   serve.sh REPO BUILD_DIR
set -euo pipefail
root=$1 build=$2
. "$(dirname "$0")/lib.sh"
scratch_dir serve
serve() { env -u MSQL_UNIX_PORT QW_BUILD_DIR="$build" QW_RUN_DIR="$run" bash "$root/scripts/serve.sh" "$@"; }
rc=0
fail() { echo "FAIL: $*"; rc=1; }

# The server that a test left running would outlive it: stopped by its
# pid whatever happens.
run=$dir/run
trap 'p=$(cat "$run/msqlgate.pid" "$dir/deep"*/msqlgate.pid 2>/dev/null || true); [ -z "$p" ] || kill $p 2>/dev/null; cleanup' EXIT

out=$(serve start 2>&1) || fail "start exited $?: $out"
pid=$(cat "$run/msqlgate.pid" 2>/dev/null || true)
[ -n "$pid" ] && [ "$(basename "$(readlink "/proc/$pid/exe")")" = msqlgate ] \
  || fail "the pid file names no running msqlgate: '$pid'"
grep -qx "msqlgate (pid $pid) running on $run/msql.sock" <<<"$out" || fail "no start line: $out"
use=$(sed -n 's/^  \(export PATH=.*\)/\1/p' <<<"$out")
[ "$use" = "export PATH=$build/bin:\$PATH MSQL_UNIX_PORT=$run/msql.sock" ] || fail "the line to use it: '$use'"
grep -q "databases: library sample shop" <<<"$out" || fail "not the sample databases: $out"
[ "$(stat -c %a "$run")" = 700 ] || fail "other users may reach the socket: $run is $(stat -c %a "$run")"

# The printed line, as a reader pastes it, reaches the server with the
# programs of build/bin.
got=$(cd / && eval "$use" && msqlsh --csv sample -e "select name from staff where id = 3" 2>&1 \
      && msqlsh --csv shop -e "select count(*) from products" 2>&1 \
      && msqlsh sample -e "create table kept (n int)" 2>&1) || true
[ "$got" = $'name\nChidi Okafor\ncount(*)\n30' ] || fail "msqlsh through the printed line: $got"
# The README's first screen ends on msqlsh's prompt, at a terminal (a
# pseudo-terminal from script(1)).
session=$(printf 'select count(*) from dept;\n\\q\n' | (eval "$use" && cd / && MSQLSH_HISTORY=$dir/history \
          timeout 20 script -qec "msqlsh sample" /dev/null 2>&1) || true)
grep -q "msqlsh \[sample\]> " <<<"$session" && grep -q "| 2 " <<<"$session" \
  || fail "msqlsh sample at a terminal, through the printed line, showed: $session"
for p in msqlsh msqlgate quorvWish msqlbrowse; do
  [ -x "$build/bin/$p" ] || fail "build/bin/$p is missing"
done
# The build tree's launcher: the repository's library from any directory.
cat >"$dir/where.tcl" <<'TCL'
package require Msqltcl
puts "$quorv_library [pwd]"
exit 0
TCL
got=$(cd / && env -u MODROOT -u QUORV_LIBRARY -u INTROOT -u ZELKROOT \
      timeout 60 "$build/bin/quorvWish" "$dir/where.tcl" 2>&1) || true
[ "$got" = "$root/lib/libquorvTcl.tcl /" ] || fail "build/bin/quorvWish from /: $got"
got=$("$build/bin/msqlbrowse" --help 2>&1 || true)
grep -q "usage: msqlbrowse" <<<"$got" || fail "build/bin/msqlbrowse --help: $got"

# A rebuild that replaces the binary under the running server: still found.
cp "$build/server/msqlgate" "$dir/msqlgate"
setsid "$dir/msqlgate" --data-dir "$dir/other" --socket "$dir/other.sock" >"$dir/other.out" 2>&1 </dev/null &
replaced=$!
for ((i = 0; i < 100; i++)); do
  grep -qs '^ready' "$dir/other.out" && break
  sleep 0.1
done
rm "$dir/msqlgate"
saved=$(cat "$run/msqlgate.pid")
echo "$replaced" >"$run/msqlgate.pid"
got=$(serve status 2>&1) || fail "status with the binary replaced under the server: $got"
kill "$replaced"
echo "$saved" >"$run/msqlgate.pid"

out=$(serve start 2>&1) || fail "a second start exited $?: $out"
grep -qx "msqlgate (pid $pid) is already running on $run/msql.sock" <<<"$out" \
  || fail "the second start did not find the first: $out"
[ "$(cat "$run/msqlgate.pid")" = "$pid" ] || fail "the second start changed the pid file"

out=$(serve stop 2>&1) || fail "stop exited $?: $out"
grep -qx "msqlgate (pid $pid) stopped" <<<"$out" || fail "stop said: $out"
! kill -0 "$pid" 2>/dev/null || fail "msqlgate $pid still runs after stop"
[ ! -e "$run/msqlgate.pid" ] && [ ! -e "$run/msql.sock" ] || fail "stop left the pid file or the socket"
out=$(serve stop 2>&1) || fail "stop with nothing running exited $?"
grep -q "not running" <<<"$out" || fail "stop with nothing running said: $out"
status=0; serve status >/dev/null 2>&1 || status=$?
[ $status = 1 ] || fail "status with nothing running exited $status"

# A stale pid file naming some other live process: that process is let
# be, and a new server starts with the data of the last one.
sleep 60 & other=$!
echo "$other" >"$run/msqlgate.pid"
out=$(serve start 2>&1) || fail "start over a stale pid file exited $?: $out"
kill -0 "$other" 2>/dev/null || fail "start over a stale pid file killed pid $other"
kill "$other"
pid2=$(cat "$run/msqlgate.pid")
[ "$pid2" != "$other" ] && kill -0 "$pid2" 2>/dev/null || fail "no new server over the stale pid file"
got=$(MSQL_UNIX_PORT=$run/msql.sock "$build/bin/msqlsh" --csv sample -e "select count(*) from kept" 2>&1 || true)
[ "$got" = $'count(*)\n0' ] || fail "the table made before the restart: $got"
serve stop >/dev/null

# A run dir too deep for a socket path: the socket goes to a temp dir,
# which the printed line names and stop removes.
deep=$dir/deep$(printf '/%s' aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbb cccccccccccccccccccc dddddddddddddddddddd)
run=$deep
out=$(serve start 2>&1) || fail "start in a deep run dir exited $?: $out"
sock=$(sed -n 's/.*MSQL_UNIX_PORT=//p' <<<"$out")
[[ "$sock" == /tmp/msqlgate.*/msql.sock ]] && [ -S "$sock" ] || fail "the deep run dir's socket: '$sock'"
serve stop >/dev/null
[ ! -e "$(dirname "$sock")" ] || fail "stop left $(dirname "$sock")"

[ $rc = 0 ] && echo "make serve and make stop, build/bin: ok"
exit $rc
