#!/usr/bin/env bash
# The private PostgreSQL cluster of one test run: CTest's setup and
# cleanup of the fixture pg_cluster.
#
#   cluster.sh setup STATE-DIR      start a cluster, write STATE-DIR/cluster.env
#   cluster.sh cleanup STATE-DIR    stop it, remove its directory
#
# The cluster lives in a fresh directory /tmp/qwpg-XXXXXX (data in data/,
# the server's socket beside it), reachable by its owner only, and listens
# on that socket alone.  Run as root, initdb and the server run as the
# user postgres, whose tools refuse root; otherwise as ourselves.
#
# A supervisor process (this script, "supervise") is the server's parent:
# it reaps it, and stops it and removes the directory as soon as the
# process that ran the setup (CTest, or a shell by hand) is gone, so that
# an interrupted run leaves nothing running.
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
port=5432   # the socket's name only (.s.PGSQL.5432): there is no TCP

# proc_field PID N --
#	Field N (3 or more, numbered as in proc(5)) of /proc/PID/stat; fails
#	when there is no such process.  The name before it, in parentheses,
#	may hold spaces: the fields are counted from after it.
proc_field() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  local -a f
  read -r -a f <<<"${s##*) }"
  echo "${f[$2 - 3]}"
}

# alive PID --
#	Whether PID is a process that still runs (a zombie does not).
alive() {
  local state
  state=$(proc_field "$1" 3) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# same_process PID:START --
#	Whether the process PID that started at START (clock ticks since
#	boot) still runs: a pid alone may have been given to another process.
same_process() {
  local pid=${1%%:*} start=${1#*:}
  alive "$pid" && [ "$(proc_field "$pid" 22)" = "$start" ]
}

# cmdline_has PID WORD... --
#	Whether the command line of PID holds each WORD as an argument of its
#	own, in this order.  Only then is a recorded pid taken to be ours.
cmdline_has() {
  local pid=$1; shift
  local -a argv
  mapfile -d "" -t argv 2>/dev/null <"/proc/$pid/cmdline" || return 1
  local i=0 w
  for w in "$@"; do
    while [ $i -lt ${#argv[@]} ] && [ "${argv[$i]}" != "$w" ]; do i=$((i + 1)); done
    [ $i -lt ${#argv[@]} ] || return 1
    i=$((i + 1))
  done
}

# is_postmaster PID DATA --
#	Whether PID is the postmaster of the cluster in DATA.
is_postmaster() {
  alive "$1" && [ "$(basename "$(readlink "/proc/$1/exe" 2>/dev/null || echo -)")" = postgres ] \
    && cmdline_has "$1" -D "$2"
}

# wait_gone PID SECONDS --
#	Waits up to SECONDS for PID to end; fails if it still runs then.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# stop_postmaster PID DATA SIGNAL --
#	Stops the postmaster PID of DATA, if it is still that: SIGNAL first
#	(TERM lets open sessions end, INT ends them), after 15 s an immediate
#	shutdown (QUIT, which still takes the server's children along), after
#	5 s more SIGKILL.  Fails when SIGNAL alone did not stop it.
stop_postmaster() {
  local pid=$1 data=$2 sig=$3
  is_postmaster "$pid" "$data" || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  wait_gone "$pid" 15 && return 0
  echo "cluster.sh: postgres $pid still runs 15 s after SIG$sig (a session left open?): SIGQUIT" >&2
  kill -QUIT "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" 5; then
    echo "cluster.sh: postgres $pid still runs: SIGKILL" >&2
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 5 || true
  fi
  return 1
}

# env_value FILE KEY --
#	The value of KEY in an env file (KEY=VALUE lines, the value being the
#	rest of the line), or nothing.
env_value() {
  [ -f "$1" ] || return 0
  sed -n "s/^$2=//p" "$1" | head -1
}

# remove_cluster_dir DIR --
#	Removes DIR if it has the form of a cluster directory, nothing else.
remove_cluster_dir() {
  case "$1" in
    /tmp/qwpg-??????) rm -rf -- "$1" ;;
  esac
}

# stop_recorded STATE-DIR SIGNAL --
#	Stops the cluster recorded in STATE-DIR/cluster.env, its supervisor,
#	and removes its directory and the record.  Fails when the server
#	needed more than SIGNAL.
stop_recorded() {
  local env=$1/cluster.env rc=0
  [ -f "$env" ] || return 0
  local dir pid sup
  dir=$(env_value "$env" PGHOST)
  pid=$(env_value "$env" QW_PG_PID)
  sup=$(env_value "$env" QW_PG_SUPERVISOR)
  if [ -n "$pid" ] && [ -n "$dir" ]; then
    stop_postmaster "$pid" "$dir/data" "$2" || rc=1
  fi
  # The supervisor ends by itself once its server is gone; a TERM makes
  # it stop the server and clear up when there is no pid to stop it by.
  if [ -n "$sup" ] && alive "$sup" && cmdline_has "$sup" "$script" supervise "$1" "$dir"; then
    wait_gone "$sup" 3 || { kill -TERM "$sup" 2>/dev/null || true; wait_gone "$sup" 25 || rc=1; }
  fi
  [ -n "$dir" ] && remove_cluster_dir "$dir"
  rm -f "$env"
  return $rc
}

# as_owner --
#	The words that run a command as the cluster's user: postgres when we
#	are root.  setpriv runs it in the same process, so that a server run
#	in the background through them has $! as its own pid.
as_owner=()
if [ "$(id -u)" = 0 ]; then
  as_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi

# pg_bindir --
#	The newest installed PostgreSQL's program folder (QW_PG_BINDIR if set).
pg_bindir() {
  if [ -n "${QW_PG_BINDIR:-}" ]; then echo "$QW_PG_BINDIR"; return; fi
  local newest
  newest=$(ls -d /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V | tail -1)
  [ -n "$newest" ] || { echo "cluster.sh: no initdb under /usr/lib/postgresql/*/bin (install postgresql)" >&2; return 1; }
  dirname "$newest"
}

# supervise STATE-DIR DIR OWNER BINDIR --
#	Runs the server of the cluster in DIR as a child and waits on it;
#	stops it when OWNER (pid:start) is gone or on SIGTERM; on the way out
#	keeps the server's log as STATE-DIR/postgres.log and removes DIR.
supervise() {
  local state=$1 dir=$2 owner=$3 bin=$4
  cd "$dir"
  # Prepared transactions are enabled, as on many clusters: msqlgate must
  # refuse them itself.
  "${as_owner[@]}" "$bin/postgres" -D "$dir/data" -k "$dir" -p "$port" \
    -c listen_addresses= -c unix_socket_permissions=0700 \
    -c fsync=on -c synchronous_commit=on \
    -c shared_buffers=32MB -c max_connections=400 \
    -c max_prepared_transactions=8 \
    </dev/null >>"$dir/postgres.log" 2>&1 &
  local pid=$!
  finish() {
    stop_postmaster "$pid" "$dir/data" INT || true
    wait "$pid" 2>/dev/null || true
    cp -f "$dir/postgres.log" "$state/postgres.log" 2>/dev/null || true
    remove_cluster_dir "$dir"
    [ "$(env_value "$state/cluster.env" PGHOST)" = "$dir" ] && rm -f "$state/cluster.env"
    exit 0
  }
  trap finish TERM
  # A FIFO nobody writes to: a read with a timeout on it sleeps without a
  # child process, and a trapped signal is handled at once.
  mkfifo "$dir/tick"
  exec 3<>"$dir/tick"
  while alive "$pid"; do
    same_process "$owner" || break
    read -r -t 1 -u 3 _ || true
  done
  finish
}

# setup STATE-DIR --
#	Starts the cluster and writes STATE-DIR/cluster.env once it accepts
#	connections.
setup() {
  local state env
  state=$(mkdir -p "$1" && cd "$1" && pwd)
  env=$state/cluster.env
  local owner
  owner="$PPID:$(proc_field "$PPID" 22)"

  # A record of an earlier run of this tree: stop what it left, unless
  # that run is still going on.
  local old
  old=$(env_value "$env" QW_PG_OWNER)
  if [ -n "$old" ] && [ "$old" != "$owner" ] && same_process "$old"; then
    echo "cluster.sh: the test run of process ${old%%:*} uses the cluster of $state; wait for it to end" >&2
    return 1
  fi
  if [ -f "$env" ]; then
    echo "cluster.sh: stopping the cluster left by an earlier run ($(env_value "$env" PGHOST))"
    stop_recorded "$state" INT || true
  fi
  rm -f "$state/postgres.log"

  local bin user
  bin=$(pg_bindir)
  if [ "$(id -u)" = 0 ]; then
    id postgres >/dev/null 2>&1 || { echo "cluster.sh: no user postgres to run the server as" >&2; return 1; }
    user=postgres
  else
    user=$(id -un)
  fi

  local t0=$EPOCHREALTIME dir
  dir=$(mktemp -d /tmp/qwpg-XXXXXX)
  chmod 0700 "$dir"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$dir"
  # The cluster is thrown away after the run: initdb need not sync its
  # files.  The server itself syncs every commit.
  if ! (cd "$dir" && "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U "$user" -E UTF8 --locale=C \
          --no-sync --no-instructions -A trust) >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    remove_cluster_dir "$dir"
    return 1
  fi
  # Sockets only: no host lines, so no TCP client is accepted even if a
  # listen address were set.
  printf '# The test cluster: its UNIX-domain socket only, in a directory only its owner reaches.\nlocal all all trust\n' \
    >"$dir/data/pg_hba.conf"

  nohup bash "$script" supervise "$state" "$dir" "$owner" "$bin" </dev/null >>"$dir/supervise.log" 2>&1 &
  local sup=$!

  # Ready when it accepts connections, within 30 s.
  local i ready=0 pid=""
  for ((i = 0; i < 300; i++)); do
    if "$bin/pg_isready" -q -h "$dir" -p "$port" -U "$user" -d postgres -t 1; then ready=1; break; fi
    alive "$sup" || break
    sleep 0.1
  done
  [ -f "$dir/data/postmaster.pid" ] && pid=$(head -1 "$dir/data/postmaster.pid")
  if [ $ready = 0 ] || [ -z "$pid" ] || ! is_postmaster "$pid" "$dir/data"; then
    echo "cluster.sh: the server in $dir did not become ready within 30 s; its log:" >&2
    cat "$dir/postgres.log" "$dir/supervise.log" >&2 2>/dev/null || true
    kill -TERM "$sup" 2>/dev/null || true
    wait_gone "$sup" 25 || true
    remove_cluster_dir "$dir"
    return 1
  fi

  # Not for sourcing (the conninfo holds spaces): KEY=VALUE, the value
  # being the rest of the line.  The PG* lines suit `env $(grep ^PG ...)`.
  cat >"$env.new" <<EOF
PGHOST=$dir
PGPORT=$port
PGUSER=$user
PGDATABASE=postgres
QW_PG_CONNINFO=host=$dir port=$port user=$user dbname=postgres
QW_PG_DATA=$dir/data
QW_PG_PID=$pid
QW_PG_SUPERVISOR=$sup
QW_PG_OWNER=$owner
EOF
  mv -f "$env.new" "$env"
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v d="$dir" -v p="$pid" -v u="$user" \
    'BEGIN { printf "cluster.sh: PostgreSQL ready in %.2f s: socket in %s, pid %s, user %s\n", b - a, d, p, u }'
  "$bin/postgres" --version
}

# cleanup STATE-DIR --
#	Stops the recorded cluster by its pid and removes its directory.
cleanup() {
  local t0=$EPOCHREALTIME state dir="" rc=0
  state=$(cd "$1" 2>/dev/null && pwd) && dir=$(env_value "$state/cluster.env" PGHOST)
  if [ -z "$dir" ]; then
    echo "cluster.sh: no cluster recorded in $1"
    return 0
  fi
  stop_recorded "$state" TERM || rc=1
  if [ -d "$dir" ]; then
    echo "cluster.sh: $dir is still there" >&2
    rc=1
  fi
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v d="$dir" \
    'BEGIN { printf "cluster.sh: PostgreSQL of %s stopped and removed in %.2f s\n", d, b - a }'
  return $rc
}

# Sourced (by replicas.sh) it only defines the functions above.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1:-}" in
  setup) [ $# = 2 ] || { echo "usage: cluster.sh setup STATE-DIR" >&2; exit 2; }; setup "$2" ;;
  cleanup) [ $# = 2 ] || { echo "usage: cluster.sh cleanup STATE-DIR" >&2; exit 2; }; cleanup "$2" ;;
  supervise) [ $# = 5 ] || exit 2; supervise "$2" "$3" "$4" "$5" ;;
  *) echo "usage: cluster.sh setup|cleanup STATE-DIR" >&2; exit 2 ;;
esac
