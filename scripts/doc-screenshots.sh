#!/usr/bin/env bash
# Writes the documentation's pictures of msqlbrowse (doc/screenshot.png
# and doc/msqlbrowse-*.png) from a private msqlgate seeded with the sample
# databases, under Xvfb unless DISPLAY is set. It builds nothing: run
# make build first.
#   scripts/doc-screenshots.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QW_BUILD_DIR:-$root/build}
out=${1:-$root/doc}
work=$(mktemp -d /tmp/qw-shots.XXXXXX)
gate_pid=
finish() {
    [ -n "$gate_pid" ] && kill "$gate_pid" 2>/dev/null && wait "$gate_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

gate=$build/server/msqlgate
for sql in "$root"/apps/sample/*.sql; do
    "$gate" --data-dir "$work/data" --load "$(basename "$sql" .sql)" "$sql" >/dev/null
done
"$gate" --data-dir "$work/data" --socket "$work/s" >"$work/out" 2>"$work/log" &
gate_pid=$!
for _ in $(seq 100); do
    grep -qs '^ready' "$work/out" && break
    sleep 0.1
done
grep -qs '^ready' "$work/out" || { cat "$work/log" >&2; exit 1; }

export MODROOT=$root XDG_CONFIG_HOME=$work/config
run=("$build/quorvWish" "$root/scripts/doc-screenshots.tcl" "$work/s" "$out")
if [ -n "${DISPLAY:-}" ]; then
    timeout 120 "${run[@]}"
else
    timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "${run[@]}"
fi
ls "$out"/screenshot.png "$out"/msqlbrowse-*.png
