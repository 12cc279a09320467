#!/usr/bin/env bash
# Configures and builds one tree, with the compiler's output in a log
# file rather than on the terminal: one line when it starts, one when it
# is done, and the end of the log when it fails.
#
#   scripts/build.sh DIR [--programs] [CMAKE_OPTION...]
#
# --programs builds only what make run and make serve start (the shell,
# its extension, msqlgate and msqlsh), not the tests.  A tree is
# configured when it has never been, or when options are given; later
# builds let CMake configure again by itself when the lists change.
# JOBS sets the build's parallelism (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
targets=()
what="everything"
if [ "${1:-}" = --programs ]; then
    shift
    targets=(--target quorvWish quorv msqltcl msqltcl_client msqlgate msqlsh)
    what="the programs"
fi
mkdir -p "$dir"
log=$dir/build.log
[ ${#targets[@]} -eq 0 ] || log=$dir/build-programs.log
: >"$log"
echo "== build: $what in $dir/ (compiler output in $log)"
failed() {
    echo "build: $1 FAILED in $dir/; the end of $log:"
    tail -40 "$log"
    exit 1
}
if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
    cmake -S . -B "$dir" "$@" >>"$log" 2>&1 || failed configuring
fi
cmake --build "$dir" -j "${JOBS:-$(nproc)}" "${targets[@]}" >>"$log" 2>&1 || failed building
echo "build: $what in $dir/ built in ${SECONDS}s (log: $log)"
