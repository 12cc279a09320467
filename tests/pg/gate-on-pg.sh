#!/usr/bin/env bash
# Runs msqlgate on the test run's PostgreSQL cluster where a test asks for
# a data directory: the Tcl suites start their servers with
# "--data-dir DIR", and given this script as MSQLGATE they run unchanged
# against the PostgreSQL backend.
#
#   gate-on-pg.sh --data-dir DIR ARGS...   runs QW_PG_GATE (msqlgate) with
#                                          --backend postgresql --pg ... ARGS
#
# Each DIR stands for a PostgreSQL database of its own for the catalog,
# made on first use by provision.sql (which the C++ harness runs too)
# and named in
# DIR/pg-database, so that a --load and the server started after it see
# the same databases.  The script ends in an
# exec: the pid the test knows is msqlgate's own.
set -euo pipefail

gate=${QW_PG_GATE:?QW_PG_GATE names the msqlgate to run}
env_file=${QW_PG_ENV_FILE:?QW_PG_ENV_FILE names the cluster fixture\'s file}
[ -f "$env_file" ] || { echo "gate-on-pg.sh: $env_file is missing: is the fixture pg_cluster up?" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$env_file" | head -1; }
host=$(value PGHOST)
port=$(value PGPORT)
superuser=$(value PGUSER)

args=()
data=""
while [ $# -gt 0 ]; do
  case "$1" in
    --data-dir) data=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ -n "$data" ] || exec "$gate" "${args[@]}"

mkdir -p "$data"
if [ ! -s "$data/pg-database" ]; then
  # Unique in the cluster: this process's id and the time.
  name="gate_sh_$$_$(date +%s%N)"
  psql -X -q -v ON_ERROR_STOP=1 -v name="$name" -h "$host" -p "$port" -U "$superuser" -d postgres \
    -f "$(dirname "$0")/provision.sql" >/dev/null
  echo "$name" >"$data/pg-database"
fi
name=$(cat "$data/pg-database")
exec "$gate" --backend postgresql --pg "host=$host port=$port user=$name dbname=$name" "${args[@]}"
