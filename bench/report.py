#!/usr/bin/env python3
"""Turns the result lines of one benchmark run into the table.

Input: tab-separated lines "case impl run value" from the harnesses and
bench/run. Output: the table on standard output, and the same rows as CSV
and JSON. Each row compares the median of ours with the median of one
reference taken in the same run, and checks the ratio against its target.
"""
import argparse
import csv
import json
import re
import statistics
import sys
from collections import defaultdict

# (label, case, ours, reference case, reference, unit, target, kind)
# kind "max": ratio <= target; "faster": ratio < 1; "max_time": the rates'
# ratio turned into one of times (the reference's rate over ours), <=
# target; None: no target.
# A reference impl that is a tuple takes the fastest of those impls.
ROWS = [
    ("bulk transfer, 100k rows", "bulk", "msql", "bulk", "parse_floor", "ms", 1.10, "max"),
    ("bulk transfer, 100k rows", "bulk", "msql", "bulk", "raw_floor", "ms", None, None),
    ("bulk transfer, read-ahead vs two reads a packet", "bulk", "msql_read_ahead", "bulk", "msql",
     "ms", None, None),
    ("bulk transfer, read-ahead vs raw floor", "bulk", "msql_read_ahead", "bulk", "raw_floor",
     "ms", None, None),
    ("bulk: heap per row vs payload per row", "bulk_heap_per_row", "msql",
     "bulk_payload_per_row", "wire", "B", None, None),
    ("bulk: heap per row vs parse floor's", "bulk_heap_per_row", "msql",
     "bulk_heap_per_row", "parse_floor", "B", None, None),
    ("round trip, 20k 1-row queries", "rtt", "msql", "rtt", "pingpong_floor", "ms", 1.10, "max"),
    ("msqlgate bulk select, 100k rows", "server_bulk", "msqlgate", "server_bulk",
     "sqlite_inproc", "ms", 2.0, "max"),
    ("msqlgate bulk: server CPU / wall", "server_bulk_cpu_share", "msqlgate", None, None, "", None, None),
]
for c in (1, 4, 16):
    ROWS.append((f"msqlgate 20k point queries, {c} client(s)", f"server_points_c{c}", "msqlgate",
                 f"server_points_c{c}", "sqlite_inproc", "ms", None, None))
    ROWS.append((f"msqlgate points, {c} client(s): server CPU / wall",
                 f"server_points_c{c}_cpu_share", "msqlgate", None, None, "", None, None))
ROWS += [
    ("script row loop: msqlmap vs SQLite db eval", "script", "msqltcl_map", "script",
     "sqlite_eval", "ms", 1.0, "faster"),
    ("script row loop: msqlmap vs mysqltcl", "script", "msqltcl_map", "script",
     ("mysqltcl_map", "mysqltcl_next"), "ms", 1.0, "faster"),
    ("script row loop: msqlmap vs pgtcl getTuple", "script", "msqltcl_map", "script",
     "pgtcl_getTuple", "ms", 1.0, "faster"),
    ("script: msqlnext loop vs mysqlnext loop", "script", "msqltcl_next", "script",
     "mysqltcl_next", "ms", None, None),
    ("script: msqlsel -list vs mysqlsel -list", "script", "msqltcl_list", "script",
     "mysqltcl_list", "ms", 1.3, "max"),
    ("script: msqlsel -list vs pg_result -llist", "script", "msqltcl_list", "script",
     "pgtcl_llist", "ms", 1.3, "max"),
    # With the library reading ahead (bench/run --read-ahead).
    ("script, read-ahead: msqlmap vs best peer loop", "script", "msqltcl_map_read_ahead", "script",
     ("mysqltcl_map", "mysqltcl_next", "pgtcl_getTuple"), "ms", 1.05, "max"),
    ("script, read-ahead: msqlmap vs without", "script", "msqltcl_map_read_ahead", "script",
     "msqltcl_map", "ms", None, None),
    ("script, read-ahead: msqlnext loop vs mysqlnext loop", "script", "msqltcl_next_read_ahead",
     "script", "mysqltcl_next", "ms", None, None),
    ("script, read-ahead: msqlsel -list vs mysqlsel -list", "script", "msqltcl_list_read_ahead",
     "script", "mysqltcl_list", "ms", 1.0, "faster"),
    ("script, read-ahead: msqlsel -list vs pg_result -llist", "script", "msqltcl_list_read_ahead",
     "script", "pgtcl_llist", "ms", 1.0, "faster"),
    ("script, read-ahead: msqlsel -list vs without", "script", "msqltcl_list_read_ahead",
     "script", "msqltcl_list", "ms", None, None),
    # The list script split: the command (query, transfer, the lists made)
    # and the rest, mostly the list released when the procedure returns.
    ("script, read-ahead: msqlsel -list, the command alone vs mysqlsel -list's",
     "script_list_command", "msqltcl_list_read_ahead", "script_list_command", "mysqltcl_list",
     "ms", None, None),
    ("script, read-ahead: msqlsel -list, the list's release vs mysqltcl's",
     "script_list_release", "msqltcl_list_read_ahead", "script_list_release", "mysqltcl_list",
     "ms", None, None),
    ("start-up: quorvWish vs wish + TclX", "startup", "quorvWish", "startup", "wish_tclx",
     "ms", 1.10, "max"),
    ("restore of a dump: msqlsh -f vs msqlgate --load", "restore", "msqlsh_f", "restore",
     "msqlgate_load", "ms", 2.0, "max"),
    ("bulk insert 10k rows: a row a commit", "bulk_insert", "msqltcl_autocommit", None, None,
     "ms", None, None),
    ("bulk insert 10k rows: one transaction vs a row a commit", "bulk_insert",
     "msqltcl_transaction", "bulk_insert", "msqltcl_autocommit", "ms", None, None),
    ("bulk insert 10k rows: 100 rows a statement vs a row a commit", "bulk_insert",
     "msqltcl_multirow", "bulk_insert", "msqltcl_autocommit", "ms", None, None),
    ("bulk insert 10k rows: 100 rows a statement vs one transaction", "bulk_insert",
     "msqltcl_multirow", "bulk_insert", "msqltcl_transaction", "ms", None, None),
]
# The side-by-side cases measure throughput, so their ratio reads the other
# way round: above 1, msqlgate is the faster.
for kind, what in (("points", "point selects"), ("inserts", "durable inserts")):
    for c in (1, 4, 16, 64):
        for peer in ("postgresql", "mariadb"):
            ROWS.append((f"{what}, {c} client(s): msqlgate vs {peer}", f"peer_{kind}_c{c}",
                         "msqlgate", f"peer_{kind}_c{c}", peer, "q/s", None, None))
# The whole table by each server's C client: ratios of times.
ROWS += [
    ("C bulk fetch 100k rows, read-ahead: msqlgate vs libpq", "peer_bulk", "msqlgate_read_ahead",
     "peer_bulk", "postgresql", "ms", 1.0, "faster"),
    ("C bulk fetch 100k rows, read-ahead: msqlgate vs libmariadb", "peer_bulk",
     "msqlgate_read_ahead", "peer_bulk", "mariadb", "ms", 1.0, "faster"),
    ("C bulk fetch 100k rows, two reads a packet: msqlgate vs libpq", "peer_bulk", "msqlgate",
     "peer_bulk", "postgresql", "ms", None, None),
    ("C bulk fetch 100k rows, two reads a packet: msqlgate vs libmariadb", "peer_bulk", "msqlgate",
     "peer_bulk", "mariadb", "ms", None, None),
    ("C bulk fetch 100k rows: read-ahead vs two reads a packet", "peer_bulk", "msqlgate_read_ahead",
     "peer_bulk", "msqlgate", "ms", None, None),
    # Our client alone (the blaster's reply costs no server time) beside
    # the peers' whole fetch, server included.
    ("C bulk, our client alone with read-ahead vs libpq's fetch", "bulk", "msql_read_ahead",
     "peer_bulk", "postgresql", "ms", None, None),
    ("C bulk, our client alone with read-ahead vs libmariadb's fetch", "bulk", "msql_read_ahead",
     "peer_bulk", "mariadb", "ms", None, None),
]
# The same fetch over TCP, inside TLS (with a client certificate) beside
# plain: what the encryption costs, ratio of times.
ROWS += [
    ("C bulk fetch 100k rows over TCP: TLS vs plain", "tls_bulk", "msqlgate_tls",
     "tls_bulk", "msqlgate_tcp", "ms", 1.3, "max"),
]
# msqlgate serving from PostgreSQL against libpq reading the same tables of
# the same PostgreSQL: ratios of times, ours over libpq's.
ROWS += [
    ("msqlgate-on-PostgreSQL bulk select, 100k rows", "peer_pg_bulk", "msqlgate_pg",
     "peer_pg_bulk", "libpq", "ms", 1.5, "max"),
    ("msqlgate-on-PostgreSQL bulk: server CPU / wall", "peer_pg_bulk_cpu_share", "msqlgate_pg",
     None, None, "", None, None),
]
for c, target in ((1, 2.0), (16, 1.5)):
    ROWS.append((f"msqlgate-on-PostgreSQL point selects, {c} client(s)", f"peer_pg_points_c{c}",
                 "msqlgate_pg", f"peer_pg_points_c{c}", "libpq", "q/s", target, "max_time"))

# msqlgate with its reads on two hot standbys against msqlgate on the
# primary alone: unpinned, the nodes share every core; pinned, each node
# has 4 of its own, as three machines would.  The pinned ratio is of
# times (alone over standbys): at most 0.5 is twice the reads.
for c in (16, 64):
    ROWS.append((f"replicated point selects, {c} clients: standbys / primary alone",
                 f"replicated_points_c{c}", "msqlgate_pg_standbys", f"replicated_points_c{c}",
                 "msqlgate_pg", "q/s", None, None))
    ROWS.append((f"replicated point selects pinned, {c} clients: "
                 + ("primary alone / standbys, as times" if c == 64 else "standbys / primary alone"),
                 f"replicated_pinned_c{c}", "msqlgate_pg_standbys", f"replicated_pinned_c{c}",
                 "msqlgate_pg", "q/s", 0.5 if c == 64 else None, "max_time" if c == 64 else None))
# Added beside the specified case: each node on 2 cores, so that the
# primary alone is held back by PostgreSQL rather than by msqlgate and its
# clients; no target of its own.
for c in (16, 64):
    ROWS.append((f"replicated point selects, nodes on 2 cores each, {c} clients: standbys / primary alone",
                 f"replicated_pinned2_c{c}", "msqlgate_pg_standbys", f"replicated_pinned2_c{c}",
                 "msqlgate_pg", "q/s", None, None))
ROWS.append(("a writer's read of its own write: standbys vs primary alone", "ryw_read",
             "msqlgate_pg_standbys", "ryw_read", "msqlgate_pg", "ms", None, None))

# What a row needs installed: a name in its reference's impl (or, for a row
# without one, in its own), and the peer-state flag that says whether it is
# there.
PEER_OF = {"mysqltcl": "mysqltcl", "pgtcl": "pgtcl", "mariadb": "mariadb",
           "postgresql": "postgresql", "libpq": "postgresql", "msqlgate_pg": "postgresql"}


def stage(case):
    """The bench/run stage that produces a case (for --only)."""
    if case.startswith("replicated_") or case == "ryw_read":
        return "replicated_points" if case != "ryw_read" else "ryw_read"
    if case.startswith("peer_pg_points"):
        return "peer_pg_points"
    if case.startswith("peer_pg_bulk"):
        return "peer_pg_bulk"
    if case.startswith("peer_bulk"):
        return "peer_bulk"
    if case.startswith("tls_bulk"):
        return "tls_bulk"
    if case.startswith("peer_points"):
        return "peer_points"
    if case.startswith("peer_inserts"):
        return "peer_inserts"
    if case.startswith("server_"):
        return "gate"
    if case.startswith("script"):
        return "script"
    if case in ("startup", "bulk_insert", "restore"):
        return case
    return "client"


def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "ms":
        return f"{v * 1000:.1f}"
    if unit == "B":
        return f"{v:.1f}"
    if unit == "q/s":
        return f"{v:.0f}"
    return f"{v:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--peers", required=True)
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--csv", required=True)
    ap.add_argument("--json", required=True)
    ap.add_argument("--machine", default="")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--only", default="", help="keep the rows of the stages matching this")
    a = ap.parse_args()

    samples = defaultdict(list)
    with open(a.raw) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4:
                continue
            samples[(parts[0], parts[1])].append(float(parts[3]))
    installed = {}
    with open(a.peers) as f:
        for line in f:
            name, flag = line.split()
            installed[name] = flag

    def med(case, impl):
        if isinstance(impl, tuple):
            meds = [med(case, i) for i in impl]
            meds = [m for m in meds if m is not None]
            return min(meds) if meds else None
        v = samples.get((case, impl))
        return statistics.median(v) if v else None

    def impl_name(impl):
        return "best of " + "/".join(impl) if isinstance(impl, tuple) else impl

    rows = [r for r in ROWS if not a.only or re.search(a.only, stage(r[1]))]
    out = []
    missing = False
    for label, case, ours, rcase, ref, unit, target, kind in rows:
        o = med(case, ours)
        r = med(rcase, ref) if ref else None
        refname = impl_name(ref) if ref else ""
        needs = impl_name(ref) if ref else ours
        peer = next((p for p in PEER_OF if needs.find(p) >= 0), None)
        status = ""
        ratio = None
        flag = installed.get(PEER_OF[peer]) if peer else None
        lacking = r is None if ref else o is None
        if lacking and case.startswith("replicated_pinned") and installed.get("pinned") == "skipped":
            status = "not run"
        elif lacking and peer and flag == "skipped":
            status = "not run"
        elif lacking and peer and flag != "1":
            status = "not installed"
        elif o is None or (ref and r is None):
            status = "no data"
            missing = True
        elif kind == "max_time" and o:
            ratio = r / o
        elif r:
            ratio = o / r
        if ratio is not None and kind in ("max", "max_time"):
            status = "met" if ratio <= target else "MISSED"
        elif ratio is not None and kind == "faster":
            status = "met" if ratio < 1.0 else "MISSED"
        elif status == "":
            status = "info"
        tgt = "" if target is None else (f"< {target:.2f}" if kind == "faster" else f"<= {target:.2f}")
        out.append({
            "case": label, "ours": ours, "ours_median": o, "reference": refname,
            "reference_median": r, "unit": "s" if unit == "ms" else unit, "ratio": ratio,
            "target": tgt, "status": status,
            "runs": len(samples.get((case, ours), [])),
        })

    head = ["case", "ours", "median", "reference", "median", "ratio", "target", "status"]
    table = [head]
    for row, row_def in zip(out, rows):
        unit = row_def[5]
        table.append([row["case"], row["ours"], fmt(row["ours_median"], unit) + (" " + unit if unit else ""),
                      row["reference"] or "-",
                      fmt(row["reference_median"], unit) + (" " + unit if unit and row["reference_median"] is not None else ""),
                      "-" if row["ratio"] is None else f"{row['ratio']:.3f}", row["target"] or "-",
                      row["status"]])
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    title = f"quorvWish benchmarks: medians of {a.runs} interleaved run(s) each"
    if a.machine:
        title += f", {a.machine}"
    if a.smoke:
        title += " (SMOKE: tiny sizes, figures mean nothing)"
    print(title)
    for i, r in enumerate(table):
        print("  ".join(c.ljust(widths[j]) for j, c in enumerate(r)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    if any(r[5] == "q/s" and r[7] is None for r in rows):
        print("q/s rows: statements per second; ratio = msqlgate / peer, above 1 msqlgate is faster")
    if any(r[7] == "max_time" for r in rows):
        print("msqlgate-on-PostgreSQL q/s rows: ratio = libpq's rate / msqlgate_pg's, the time"
              " msqlgate takes over libpq's")

    with open(a.csv, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["case", "ours", "ours_median", "reference",
                                          "reference_median", "unit", "ratio", "target",
                                          "status", "runs"])
        w.writeheader()
        w.writerows(out)
    with open(a.json, "w") as f:
        json.dump({"title": title, "runs": a.runs, "smoke": a.smoke, "rows": out}, f, indent=1)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
