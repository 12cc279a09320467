#!/usr/bin/env python3
"""What make test found, kept as one record per test or check in a file
of tab-separated lines (status, stage, name, reason; status is pass,
fail or skip), and told in a few lines.

    test-results.py ctest RESULTS STAGE JUNIT_XML EXIT_STATUS
        adds CTest's results of one run (its --output-junit file) and
        prints one line on them, with the end of each failed test's output
    test-results.py add RESULTS STATUS STAGE NAME [REASON]
        adds one record
    test-results.py summary RESULTS
        prints the failed tests, each reason for a skip once, and last the
        verdict line "N passed, N failed, N skipped"; exits 1 when any
        test failed or no test ran at all
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET

TAIL = 30


def add(results, status, stage, name, reason=""):
    flat = lambda s: " ".join(str(s).split())
    with open(results, "a") as f:
        f.write("\t".join([status, flat(stage), flat(name), flat(reason)]) + "\n")


def skip_reason(output):
    """The reason a test gave for skipping: GoogleTest's message, on the
    line after "FILE:LINE: Skipped"."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            for nxt in lines[i + 1:]:
                if nxt.strip() and not nxt.startswith("[  SKIPPED ]"):
                    return nxt.strip()
                if nxt.startswith("[  SKIPPED ]"):
                    break
    # A test that skips by its exit status: its last word.
    said = [l.strip() for l in lines if l.strip()]
    return said[-1] if said else "no reason given"


def ctest(results, stage, junit, status):
    counts = collections.Counter()
    failed = []
    try:
        suite = ET.parse(junit).getroot()
    except (OSError, ET.ParseError) as e:
        suite = None
        add(results, "fail", stage, "ctest", f"no results: {e}")
        counts["failed"] += 1
        print(f"{stage}: no results from CTest ({e})")
    for case in (suite if suite is not None else []):
        if case.tag != "testcase":
            continue
        name = case.get("name")
        out = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        state = case.get("status")
        if state == "run":
            add(results, "pass", stage, name)
            counts["passed"] += 1
        elif state == "notrun" and skipped is not None and (
                skipped.get("message", "").startswith("SKIP_") or skipped.get("message") == "Disabled"):
            why = "disabled" if skipped.get("message") == "Disabled" else skip_reason(out)
            add(results, "skip", stage, name, why)
            counts["skipped"] += 1
        else:
            # Failed, timed out, or not run for a failed fixture or a
            # missing program: a failure all the same.
            failure = case.find("failure")
            why = (skipped if skipped is not None else failure).get("message", "") \
                if (skipped is not None or failure is not None) else state
            add(results, "fail", stage, name, why)
            counts["failed"] += 1
            failed.append((name, out))
    if int(status) != 0 and not counts["failed"]:
        add(results, "fail", stage, "ctest", f"CTest exited {status}")
        counts["failed"] += 1
        failed.append(("ctest", f"CTest exited {status} with no failed test in its results"))
    print(f"{stage}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    for name, out in failed:
        print(f"FAILED {stage}: {name}; the end of its output:")
        for line in out.rstrip("\n").splitlines()[-TAIL:]:
            print("    " + line)


def summary(results):
    records = []
    try:
        with open(results) as f:
            for line in f:
                status, stage, name, reason = (line.rstrip("\n").split("\t") + [""] * 4)[:4]
                records.append((status, stage, name, reason))
    except FileNotFoundError:
        pass
    count = collections.Counter(r[0] for r in records)
    fails = [r for r in records if r[0] == "fail"]
    if fails:
        print("failed:")
        for _, stage, name, reason in fails:
            print(f"  {stage}: {name}" + (f" ({reason})" if reason else ""))
    skips = collections.OrderedDict()
    for _, stage, name, reason in (r for r in records if r[0] == "skip"):
        skips.setdefault(reason, []).append(f"{stage}: {name}")
    if skips:
        print("skipped, and why:")
        for reason, where in skips.items():
            print(f"  {len(where)} x {reason}")
            for w in where:
                print(f"      {w}")
    print(f"{count['pass']} passed, {count['fail']} failed, {count['skip']} skipped")
    return 1 if count["fail"] or not count["pass"] else 0


def main(argv):
    if len(argv) >= 6 and argv[1] == "ctest":
        ctest(*argv[2:6])
        return 0
    if len(argv) in (6, 7) and argv[1] == "add":
        add(*argv[2:])
        return 0
    if len(argv) == 3 and argv[1] == "summary":
        return summary(argv[2])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
