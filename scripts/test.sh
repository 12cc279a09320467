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

# The tests' databases commit with fsync; with the builds' output still
# being written back, each fsync waits for it, and writers under load time
# out on their locks.  Flushed first, the suite starts on a quiet disk.
sync

# Every step runs, and any failing one fails the whole: under xvfb-run the
# function runs in a shell of its own, without this script's set -e.
run_ctest() {
  local rc=0
  for cfg in build build-san; do
    echo "== tests: $cfg"
    ctest --test-dir "$cfg" --output-on-failure -j "$jobs" --timeout 300 || rc=1
  done
  # The tests that the sanitizer build runs with leak detection off, once
  # more with it on (commented suppressions for Tcl/Tk/X internals only).
  echo "== leak check: build-san"
  bash tests/leak/run.sh build-san || rc=1
  return $rc
}

if [ -n "${DISPLAY:-}" ] && [ -z "${QW_FORCE_XVFB:-}" ]; then
  run_ctest
else
  # xvfb-run is a POSIX sh script, which drops exported bash functions:
  # hand the function over in the command itself.
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    bash -c "$(declare -f run_ctest); jobs=$jobs; run_ctest"
fi

# The client library's suites and the fuzz corpora once more under
# valgrind in the plain build: definite leaks and reads of uninitialised
# memory, which the sanitizer build does not see.
echo "== valgrind: build"
mkdir -p build/Testing
for t in tests/msql/msql_test tests/msql/msql_oom_test tests/fault/msql_fault_test \
         tests/fakeserver/fakeserver_test; do
  valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
    "build/$t" --gtest_brief=1 >"build/Testing/valgrind-$(basename "$t").log" 2>&1 \
    || { echo "valgrind: $t FAILED"; tail -60 "build/Testing/valgrind-$(basename "$t").log"; exit 1; }
  echo "valgrind: $t clean"
done
for t in wire client gate; do
  valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
    "build/fuzz/fuzz_$t" "fuzz/corpus/$t" >/dev/null 2>"build/Testing/valgrind-fuzz_$t.log" \
    || { echo "valgrind: fuzz_$t FAILED"; tail -60 "build/Testing/valgrind-fuzz_$t.log"; exit 1; }
  echo "valgrind: fuzz_$t over its corpus clean"
done

# The fuzz smoke: each libFuzzer target from its corpus for a bounded
# time, with a fixed seed so that a failure can be repeated.
echo "== fuzz: build-fuzz"
QW_FUZZ_SEED=${QW_FUZZ_SEED:-1} QW_JOBS=$jobs bash fuzz/run "${QW_FUZZ_SECONDS:-30}"
