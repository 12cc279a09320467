#!/usr/bin/env bash
# msqlgate's systemd unit from an installed tree: it passes
# systemd-analyze verify (where the machine has it), its socket lies in
# its runtime directory and its data in its state directory, and the
# command line it runs starts the installed server (directories moved
# into a scratch dir, options from the environment file as the unit
# reads them), which its reload command makes read its access list again
# and SIGTERM stops.
#   service.sh BUILD_DIR
set -euo pipefail
build=$1
. "$(dirname "$0")/lib.sh"
scratch_dir service
prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/msqlgate.service
rc=0
fail() { echo "FAIL: $*"; rc=1; }
[ -f "$unit" ] || { echo "FAIL: lib/systemd/system/msqlgate.service is not installed"; exit 1; }

if command -v systemd-analyze >/dev/null; then
  # The manual page is not installed on this machine: not checked here.
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
else
  echo "no systemd-analyze on this machine: the unit's syntax is not verified"
fi

setting() { sed -n "s/^$1=//p" "$unit"; }
start=$(setting ExecStart) reload=$(setting ExecReload)
[ "$(setting User)" = msqlgate ] || fail "User= is not msqlgate"
[ "$(setting RuntimeDirectoryMode)" = 0755 ] && [ "$(setting StateDirectoryMode)" = 0700 ] \
  || fail "the runtime or state directory's mode"
read -r -a argv <<<"$start"
[ "${argv[0]}" = "$prefix/bin/msqlgate" ] || fail "ExecStart runs ${argv[0]}, not the installed msqlgate"
grep -q -- "--socket /run/$(setting RuntimeDirectory)/" <<<"$start" || fail "the socket is not in RuntimeDirectory: $start"
grep -q -- "--data-dir /var/lib/$(setting StateDirectory)\( \|$\)" <<<"$start" || fail "the data is not in StateDirectory: $start"
[[ "$reload" == *'kill -HUP $MAINPID' ]] || fail "ExecReload is not SIGHUP to the server: $reload"

# The command line as systemd runs it: the directories it made, the
# options from the environment file split into words.
mkdir -m 0700 "$dir/state" && mkdir -m 0755 "$dir/runtime"
printf 'shop * r local\n' >"$dir/acl"
MSQLGATE_OPTIONS="--acl $dir/acl --idle-timeout 600"
cmd=${start//\/var\/lib\/msqlgate/$dir/state}
cmd=${cmd//\/run\/msqlgate/$dir/runtime}
cmd=${cmd//\$MSQLGATE_OPTIONS/$MSQLGATE_OPTIONS}
read -r -a argv <<<"$cmd"
"${argv[@]}" >"$dir/out" 2>"$dir/log" &
gate_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -qs '^ready' "$dir/out" && break
  sleep 0.1
done
grep -qx "ready socket=$dir/runtime/msql.sock tcp=-1" "$dir/out" || fail "the unit's command did not start the server: $(cat "$dir/out" "$dir/log")"
# send_reload WANT: the unit's own reload command, with the server's pid;
# then up to 5 s for the log line WANT (an extended regular expression).
send_reload() {
  local i
  bash -c "${reload//\$MAINPID/$gate_pid}"
  for ((i = 0; i < 50; i++)); do
    grep -Eqs "$1" "$dir/log" && return 0
    sleep 0.1
  done
  fail "after the reload no log line '$1': $(cat "$dir/log")"
}
printf 'garbage line\n' >"$dir/acl"
send_reload "SIGHUP: .*the old list stays in force"
printf 'shop * rw local\n' >"$dir/acl"
send_reload "SIGHUP: access list reloaded"
kill -0 "$gate_pid" 2>/dev/null || fail "the server did not survive its reloads"
kill "$gate_pid"
status=0; wait "$gate_pid" || status=$?
gate_pid=""
[ "$status" = 0 ] || fail "SIGTERM: the server exited $status"
[ ! -e "$dir/runtime/msql.sock" ] || fail "the server left its socket behind"
[ $rc = 0 ] && echo "the systemd unit: verified, and its command line serves, reloads and stops"
exit $rc
