#!/usr/bin/env bash
# make test's verdict (scripts/test-results.py): what counts as passed,
# failed and skipped, each skip's reason listed once, the closing line,
# and the exit status that CI judges by.
#   verdict.sh REPO
set -euo pipefail
tool=$1/scripts/test-results.py
. "$(dirname "$0")/lib.sh"
scratch_dir verdict
rc=0
fail() { echo "FAIL: $*"; rc=1; }

cat >"$dir/mixed.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="t" tests="6">
 <testcase name="ok" status="run"><system-out>fine</system-out></testcase>
 <testcase name="broken" status="fail"><failure message="Failed"/><system-out>step 1
it broke here</system-out></testcase>
 <testcase name="after.fixture" status="notrun"><skipped message="Fixture dependency failed"/></testcase>
 <testcase name="pg.one" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>[ RUN      ] T.one
x_test.cpp:12: Skipped
needs the run's PostgreSQL cluster
[  SKIPPED ] T.one (1 ms)</system-out></testcase>
 <testcase name="pg.two" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>x_test.cpp:40: Skipped
needs the run's PostgreSQL cluster
[  SKIPPED ] T.two (1 ms)</system-out></testcase>
 <testcase name="off" status="notrun"><skipped message="Disabled"/></testcase>
</testsuite>
XML
cat >"$dir/clean.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="t" tests="1"><testcase name="ok" status="run"/></testsuite>
XML

# case: name | what is recorded, as commands of the tool | the verdict | exit status
while IFS='|' read -r name steps verdict status; do
  results=$dir/$name.tsv
  : >"$results"
  eval "$steps" >"$dir/$name.steps" 2>&1
  got_status=0
  out=$(python3 "$tool" summary "$results") || got_status=$?
  [ "$(tail -1 <<<"$out")" = "$verdict" ] || fail "$name: the last line is '$(tail -1 <<<"$out")', not '$verdict'"
  [ "$got_status" = "$status" ] || fail "$name: exit status $got_status, not $status"
done <<'CASES'
all pass|python3 "$tool" ctest "$results" "tests b/" "$dir/clean.xml" 0; python3 "$tool" add "$results" pass valgrind x|2 passed, 0 failed, 0 skipped|0
mixed|python3 "$tool" ctest "$results" "tests b/" "$dir/mixed.xml" 8|1 passed, 2 failed, 3 skipped|1
exit status without a failed test|python3 "$tool" ctest "$results" "tests b/" "$dir/clean.xml" 8|1 passed, 1 failed, 0 skipped|1
no results file|python3 "$tool" ctest "$results" "tests b/" "$dir/none.xml" 0; python3 "$tool" add "$results" pass fuzz wire|1 passed, 1 failed, 0 skipped|1
a later stage fails|python3 "$tool" ctest "$results" "tests b/" "$dir/clean.xml" 0; python3 "$tool" add "$results" fail fuzz gate|1 passed, 1 failed, 0 skipped|1
nothing ran|true|0 passed, 0 failed, 0 skipped|1
CASES

# The mixed run: the failed test's end is shown, and each reason for a
# skip once, with its count.
out=$(python3 "$tool" summary "$dir/mixed.tsv" || true)
grep -q "it broke here" "$dir/mixed.steps" || fail "the failed test's output is not shown: $(cat "$dir/mixed.steps")"
[ "$(grep -c "needs the run's PostgreSQL cluster" <<<"$out")" = 1 ] || fail "the reason is not listed once: $out"
grep -q "^  2 x needs the run's PostgreSQL cluster$" <<<"$out" || fail "no count for the reason: $out"
grep -q "^  1 x disabled$" <<<"$out" || fail "the disabled test: $out"
grep -q "after.fixture (Fixture dependency failed)" <<<"$out" || fail "a test not run for its fixture is no failure: $out"
[ $rc = 0 ] && echo "make test's verdict: ok"
exit $rc
