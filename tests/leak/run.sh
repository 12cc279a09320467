#!/usr/bin/env bash
# Leak check for the tests that a sanitizer build runs with leak
# detection switched off (ASAN_OPTIONS=detect_leaks=0 in their CTest
# environment): runs each of them again, exactly as CTest would, but with
# LeakSanitizer on and the commented suppressions of lsan.supp.  Every
# other test already runs under LeakSanitizer in that build.
#
#   tests/leak/run.sh BUILD-DIR          (a -DQW_SANITIZE=ON build)
#
# Needs an X display, like the tests themselves.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)

list=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    env = props.get("ENVIRONMENT", [])
    if not any(e.startswith("ASAN_OPTIONS=") and "detect_leaks=0" in e for e in env):
        continue
    env = [e.replace("detect_leaks=0", "detect_leaks=1") for e in env]
    cwd = props.get("WORKING_DIRECTORY", ".")
    # One line per test: name, cwd, then NUL-free env and argv joined by \x1f.
    print("\x1e".join([t["name"], cwd, "\x1f".join(env), "\x1f".join(t["command"])]))
')

if [ -z "$list" ]; then
  echo "leak check: no test runs with leak detection off"
  exit 0
fi

failed=0
count=0
while IFS=$'\x1e' read -r name cwd envs cmd; do
  count=$((count + 1))
  IFS=$'\x1f' read -r -a envArr <<<"$envs"
  IFS=$'\x1f' read -r -a cmdArr <<<"$cmd"
  log="$build/Testing/leak-$name.log"
  mkdir -p "$build/Testing"
  if (cd "$build" && cd "$cwd" && env "${envArr[@]}" \
        "LSAN_OPTIONS=suppressions=$here/lsan.supp:print_suppressions=0" \
        timeout 300 "${cmdArr[@]}") >"$log" 2>&1 \
     && ! grep -q 'ERROR: LeakSanitizer' "$log"; then
    echo "leak check: $name passed"
  else
    failed=$((failed + 1))
    echo "leak check: $name FAILED; the end of $log:"
    tail -40 "$log"
  fi
done <<<"$list"
echo "leak check done: $((count - failed)) of $count clean"
[ "$failed" -eq 0 ]
