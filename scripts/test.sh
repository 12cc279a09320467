#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both,
# under a private Xvfb display when there is no display already.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
for cfg in build build-san; do
  extra=()
  [ "$cfg" = build-san ] && extra=(-DQW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$cfg" "${extra[@]}" >/dev/null
  cmake --build "$cfg" -j "$jobs"
done

run_ctest() {
  for cfg in build build-san; do
    echo "== tests: $cfg"
    ctest --test-dir "$cfg" --output-on-failure -j "$jobs" --timeout 300
  done
}

if [ -n "${DISPLAY:-}" ] && [ -z "${QW_FORCE_XVFB:-}" ]; then
  run_ctest
else
  # xvfb-run is a POSIX sh script, which drops exported bash functions:
  # hand the function over in the command itself.
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    bash -c "$(declare -f run_ctest); jobs=$jobs; run_ctest"
fi
