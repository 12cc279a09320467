#!/usr/bin/env bash
# msqlgate on a replicated PostgreSQL, for bench/run --peers: a primary
# and two hot standbys (the tests' replicas.sh, synchronous), the cmp
# database loaded through msqlgate, then two msqlgates on it: one on the
# primary alone, one with its reads on the standbys.  Their rounds are
# interleaved inside bench_peers.
#
#   bench/replicated.sh BUILD TMP RAW RUNS LIMIT CMP-SQL ROWS PAIRS LOAD...
#
# Cases (result lines appended to RAW):
#   replicated_points_cN   point selects, unpinned
#   replicated_pinned_cN   the same with each node on 4 cores of its own
#                          (the primary alone: 4 cores in all; with the
#                          standbys: 12), msqlgate and the clients on the
#                          rest; skipped with a note below 14 cores
#   replicated_pinned2_cN  the same with each node on 2 cores (6 in all),
#                          msqlgate and the clients on the rest, so that
#                          PostgreSQL rather than msqlgate limits the
#                          primary alone; from 8 cores on
#   ryw_read               a writer's select of the row it has just
#                          inserted, the median per round
set -euo pipefail

build=$1 tmp=$2 raw=$3 runs=$4 limit=$5 cmp_sql=$6 rows=$7 pairs=$8
shift 8
loads=("$@")
repo=$(cd "$(dirname "$0")/.." && pwd)
replicas=$repo/tests/pg/replicas.sh
state=$tmp/replicated
gates=()

cleanup() {
  local p
  for p in "${gates[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bash "$replicas" cleanup "$state" >/dev/null 2>&1 || true
}
trap cleanup EXIT

bash "$replicas" setup "$state" sync $$
value() { sed -n "s/^$1=//p" "$state/cluster.env" | head -1; }
host=$(value PGHOST)
user=$(value PGUSER)
bin=$(value QW_PG_BINDIR)
psql_on() { local port=$1; shift; "$bin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$host" -p "$port" -U "$user" "$@"; }

psql_on 5432 -d postgres -c "CREATE ROLE msqlgate LOGIN CREATEROLE CREATEDB" \
  -c "CREATE DATABASE gatepg OWNER msqlgate" >/dev/null
primary="host=$host port=5432 user=msqlgate dbname=gatepg"
"$build/server/msqlgate" --backend postgresql --pg "$primary" --load cmp "$cmp_sql" >/dev/null
pgname=$(psql_on 5432 -d gatepg -c "SELECT pgname FROM msqlgate.databases WHERE name = 'cmp'")
psql_on 5432 -d "$pgname" -c "VACUUM ANALYZE" >/dev/null
# Every node settled on the same data before the clock starts.
lsn=$(psql_on 5432 -d postgres -c "SELECT pg_current_wal_flush_lsn()")
for port in 5433 5434; do
  for _ in $(seq 300); do
    [ "$(psql_on "$port" -d postgres -c "SELECT pg_last_wal_replay_lsn() >= '$lsn'")" = t ] && break
    sleep 0.1
  done
done

start_gate() {
  local sock=$1; shift
  "$build/server/msqlgate" --backend postgresql --pg "$primary" "$@" --socket "$sock" \
    >"$sock.out" 2>"$sock.err" &
  gates+=($!)
  for _ in $(seq 300); do grep -q '^ready ' "$sock.out" && return 0; sleep 0.1; done
  echo "bench/replicated.sh: msqlgate did not start" >&2
  cat "$sock.err" >&2
  return 1
}
start_gate "$tmp/repl-alone.sock"
start_gate "$tmp/repl-standbys.sock" --pg-standby "host=$host port=5433 user=msqlgate dbname=gatepg" \
  --pg-standby "host=$host port=5434 user=msqlgate dbname=gatepg"
pair=(--gate-pg "$tmp/repl-alone.sock" cmp --gate-standbys "$tmp/repl-standbys.sock" cmp)

echo "== replicated PostgreSQL: point selects, unpinned (load $(cut -d' ' -f1 /proc/loadavg))"
"$build/bench/bench_peers" points "$runs" "$limit" "${loads[@]}" --rows "$rows" \
  --case replicated_points "${pair[@]}" >>"$raw"

echo "== replicated PostgreSQL: a writer's read of its own write (load $(cut -d' ' -f1 /proc/loadavg))"
"$build/bench/bench_peers" ryw "$runs" "$limit" "1:$pairs" --case ryw_read "${pair[@]}" >>"$raw"

cores=$(nproc)
# pin N CPUS -- node N's postmaster and every process it has started
# (those it starts later inherit the mask).
pin() {
  local p
  for p in $(bash "$replicas" pids "$state" "$1"); do taskset -a -pc "$2" "$p" >/dev/null; done
}
# pinned CASE PER-NODE -- the nodes on PER-NODE cores each (node 1 from
# core 0 on), both msqlgates and the clients on every core after them.
pinned() {
  local per=$2 rest n p
  for n in 1 2 3; do pin "$n" "$(( (n - 1) * per ))-$(( n * per - 1 ))"; done
  rest="$(( 3 * per ))-$((cores - 1))"
  for p in "${gates[@]}"; do taskset -a -pc "$rest" "$p" >/dev/null; done
  echo "== replicated PostgreSQL: point selects, nodes on $per cores each, msqlgate and clients on $rest (load $(cut -d' ' -f1 /proc/loadavg))"
  taskset -c "$rest" "$build/bench/bench_peers" points "$runs" "$limit" "${loads[@]}" \
    --rows "$rows" --case "$1" "${pair[@]}" >>"$raw"
}
if [ "$cores" -lt 14 ]; then
  echo "== replicated PostgreSQL, pinned: skipped, $cores cores (three nodes on 4 each and the rest need 14)"
  # bench/run's record of what ran, which the report reads.
  printf 'pinned\tskipped\n' >>"$tmp/peers.tsv"
else
  pinned replicated_pinned 4
fi
# Three 4-core nodes leave msqlgate and 64 clients 3 cores, too few to
# drive even one node: on 2 cores a node is what limits the primary alone.
if [ "$cores" -ge 8 ]; then
  pinned replicated_pinned2 2
fi
