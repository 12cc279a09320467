#!/usr/bin/env bash
# scripts/run.sh with no X display: it must start its own server, write a
# PNG screenshot of the browser's window, print where it is, stop the
# server and exit 0.
#   run_headless.sh REPO BUILD_DIR
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d /tmp/qw-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# The browser keeps its query history here, not in the user's own.
export XDG_CONFIG_HOME=$work/config

status=0
out=$(env -u DISPLAY QW_BUILD_DIR="$build" QW_RUN_DIR="$work/run" \
      bash "$root/scripts/run.sh" --screenshot "$work/shot.png" 2>"$work/err") || status=$?
echo "$out"
cat "$work/err" >&2
[ "$status" -eq 0 ] || fail "run.sh exited $status"
grep -qx "screenshot: $work/shot.png" <<<"$out" || fail "no screenshot line"
[ -s "$work/shot.png" ] || fail "empty screenshot"
[ "$(head -c 8 "$work/shot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || fail "not a PNG"
pid=$(sed -n 's/^msqlgate (pid \([0-9]*\)) running.*/\1/p' <<<"$out")
[ -n "$pid" ] || fail "no server started"
if kill -0 "$pid" 2>/dev/null; then
    fail "server $pid still running"
fi

# A run straight after the first, in the same run dir, is not refused:
# the lock ends with the run, not with the last child to let go of it.
status=0
env -u DISPLAY QW_BUILD_DIR="$build" QW_RUN_DIR="$work/run" \
    bash "$root/scripts/run.sh" --screenshot "$work/again.png" >"$work/out-again" 2>&1 || status=$?
cat "$work/out-again"
[ "$status" -eq 0 ] || fail "a second run straight after the first exited $status"
[ -s "$work/again.png" ] || fail "the second run wrote no screenshot"

# While a run holds the lock, another one is refused and leaves the run
# dir alone.
exec 8>"$work/run/lock"
flock -n 8 || fail "the lock is still held after both runs ended"
status=0
env -u DISPLAY QW_BUILD_DIR="$build" QW_RUN_DIR="$work/run" \
    bash "$root/scripts/run.sh" --screenshot "$work/locked.png" >"$work/out-locked" 2>&1 || status=$?
exec 8>&-
[ "$status" -eq 1 ] || fail "a run beside a held lock exited $status"
grep -q "another run is using $work/run" "$work/out-locked" || fail "no refusal: $(cat "$work/out-locked")"
[ ! -e "$work/locked.png" ] || fail "the refused run wrote a screenshot"

# A server that is not there is a failure, told in the library's words,
# not a screenshot reported as success.
status=0
env -u DISPLAY QW_BUILD_DIR="$build" QW_RUN_DIR="$work/run2" \
    bash "$root/scripts/run.sh" --socket "$work/none.sock" --screenshot "$work/shot2.png" \
    >"$work/out2" 2>"$work/err2" || status=$?
cat "$work/out2" "$work/err2"
[ "$status" -ne 0 ] || fail "run.sh against no server exited 0"
grep -q "Can't connect" "$work/err2" || fail "no connect error reported"
echo "run.sh: screenshot runs back to back, a locked run dir and a failed connection behave"
