#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), runs the whole test suite on both under a
# private Xvfb display when there is no display already, then the leak
# check, valgrind over the client suites and the fuzz smoke.
#
# One line per stage; the builds' and the tests' output goes to logs
# that are named.  Every stage runs whatever the ones before found, and
# each test or check counts once.  The last line is the verdict,
# "N passed, N failed, N skipped", and the exit status is 0 only when
# nothing failed.  JOBS sets the parallelism (default: processor count).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
results=$PWD/build/Testing/make-test.tsv
mkdir -p build/Testing
: >"$results"
record() { python3 scripts/test-results.py add "$results" "$@"; }

built=()
for cfg in build build-san; do
  extra=()
  [ "$cfg" = build-san ] && extra=(-DQW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  if bash scripts/build.sh "$cfg" "${extra[@]}"; then
    built+=("$cfg")
  else
    record fail build "$cfg" "see $cfg/build.log"
  fi
done

# The tests' databases commit with fsync; with the builds' output still
# being written back, each fsync waits for it, and writers under load time
# out on their locks.  Flushed first, the suite starts on a quiet disk.
sync

# Under xvfb-run the function runs in a shell of its own: what it finds
# goes to the results file.
run_ctest() {
  local cfg rc line
  for cfg in "$@"; do
    echo "== tests: $cfg/ ($jobs at a time; every test's output in $cfg/Testing/ctest.log)"
    mkdir -p "$cfg/Testing"
    rm -f "$cfg/Testing/junit.xml"
    rc=0
    ctest --test-dir "$cfg" --output-on-failure -j "$jobs" --timeout 300 \
      --output-junit "$PWD/$cfg/Testing/junit.xml" >"$cfg/Testing/ctest.log" 2>&1 || rc=$?
    python3 scripts/test-results.py ctest "$results" "tests $cfg/" "$cfg/Testing/junit.xml" "$rc"
  done
  # The tests that the sanitizer build runs with leak detection off, once
  # more with it on (commented suppressions for Tcl/Tk/X internals only).
  if [[ " $* " == *" build-san "* ]]; then
    echo "== leak check: build-san/ (output in build-san/Testing/leak-check.log)"
    rc=0
    bash tests/leak/run.sh build-san >build-san/Testing/leak-check.log 2>&1 || rc=$?
    local passed=0 failed=0
    while IFS= read -r line; do
      case $line in
        "leak check: "*" passed") record pass "leak check" "${line#leak check: }"; passed=$((passed + 1)) ;;
        "leak check: "*" FAILED;"*) record fail "leak check" "${line#leak check: }"; failed=$((failed + 1)) ;;
      esac
    done <build-san/Testing/leak-check.log
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
      record fail "leak check" "tests/leak/run.sh" "exited $rc"; failed=1
    fi
    echo "leak check: $passed passed, $failed failed"
    [ "$failed" -eq 0 ] || grep -A40 "FAILED;" build-san/Testing/leak-check.log | head -200
  fi
}

if [ ${#built[@]} -gt 0 ]; then
  if [ -n "${DISPLAY:-}" ] && [ -z "${QW_FORCE_XVFB:-}" ]; then
    run_ctest "${built[@]}"
  else
    # xvfb-run is a POSIX sh script, which drops exported bash functions:
    # hand the function over in the command itself.
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
      bash -c "$(declare -f run_ctest record); jobs=$jobs results=$results; run_ctest ${built[*]}" \
      || record fail tests xvfb-run "exited $?"
  fi
fi

# The client library's suites and the fuzz corpora once more under
# valgrind in the plain build: definite leaks and reads of uninitialised
# memory, which the sanitizer build does not see.
if [[ " ${built[*]} " == *" build "* ]]; then
  echo "== valgrind: build/ (logs in build/Testing/valgrind-*.log)"
  vg() {
    local name=$1 log=build/Testing/valgrind-$1.log
    shift
    if valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 "$@" \
         >"$log" 2>&1; then
      record pass valgrind "$name"
    else
      record fail valgrind "$name" "see $log"
      echo "valgrind: $name FAILED; the end of $log:"
      tail -60 "$log"
    fi
  }
  for t in tests/msql/msql_test tests/msql/msql_oom_test tests/fault/msql_fault_test \
           tests/fakeserver/fakeserver_test; do
    vg "$(basename "$t")" "build/$t" --gtest_brief=1
  done
  for t in wire client gate; do
    vg "fuzz_$t" "build/fuzz/fuzz_$t" "fuzz/corpus/$t"
  done
  grep -c "^pass	valgrind" "$results" | sed 's/^/valgrind: /; s/$/ clean/'
fi

# The fuzz smoke: each libFuzzer target from its corpus for a bounded
# time, with a fixed seed so that a failure can be repeated.
seconds=${QW_FUZZ_SECONDS:-30}
echo "== fuzz: build-fuzz/, ${seconds}s a target (build and runs in build-fuzz/fuzz.log)"
mkdir -p build-fuzz
: >build-fuzz/fuzz.log
for t in wire client gate; do
  if QW_FUZZ_SEED=${QW_FUZZ_SEED:-1} QW_JOBS=$jobs bash fuzz/run "$seconds" "$t" >>build-fuzz/fuzz.log 2>&1; then
    record pass fuzz "$t"
    echo "fuzz $t: $(grep -E '^stat::number_of_executed_units' "build-fuzz/fuzz/$t.log" 2>/dev/null | tail -1 | sed 's/.*: *//') inputs, no fault"
  else
    record fail fuzz "$t" "see build-fuzz/fuzz.log"
    echo "fuzz $t FAILED; the end of build-fuzz/fuzz.log:"
    tail -40 build-fuzz/fuzz.log
  fi
done

echo "== summary (build logs: build/build.log, build-san/build.log; fuzz: build-fuzz/fuzz.log)"
python3 scripts/test-results.py summary "$results"
