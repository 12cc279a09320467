#!/usr/bin/env bash
# A replicated PostgreSQL of three nodes: n1 the primary, n2 and n3 hot
# standbys streaming from it.  CTest's setup and cleanup of the fixture
# pg_replicated, and what a test that breaks a topology of its own does
# to it.
#
#   replicas.sh setup STATE-DIR [sync|async|apply] [OWNER-PID]
#                                   start the three, write STATE-DIR/cluster.env
#   replicas.sh cleanup STATE-DIR   stop them by pid, remove their directory
#   replicas.sh kill STATE-DIR N    SIGKILL node N's postmaster and its children
#   replicas.sh stop STATE-DIR N    fast shutdown of node N
#   replicas.sh start STATE-DIR N   start node N again (as it was: a standby stays one)
#   replicas.sh promote STATE-DIR N make standby N the primary
#   replicas.sh lsn STATE-DIR N       bytes of log standby N has received
#   replicas.sh follow STATE-DIR N M  standby N streams from node M from now on
#   replicas.sh pids STATE-DIR N    node N's postmaster and its children
#
# The standbys are copies of the primary's data directory made before its
# first start (no base backup to wait for).  sync: a commit returns once
# a standby has the WAL on disk; apply: once both standbys have replayed
# it, so that a read on either sees every acknowledged write; async: at
# once.  synchronous_standby_names lists every node, so that whichever
# is promoted keeps a synchronous standby once the other follows it.
#
# Sockets only, in one fresh directory /tmp/qwpg-XXXXXX (ports 5432-5434
# name the sockets).  As root the nodes run as postgres.  A watcher stops
# every node and removes the directory once OWNER-PID (default: the
# process that ran the setup) is gone.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=cluster.sh
source "$here/cluster.sh"
script=$here/$(basename "$0")
ports=(0 5432 5433 5434)

# record STATE-DIR KEY VALUE --
#	Sets KEY in the env file.
record() {
  local env=$1/cluster.env
  grep -v "^$2=" "$env" >"$env.new" 2>/dev/null || true
  echo "$2=$3" >>"$env.new"
  mv -f "$env.new" "$env"
}

# children PID -- the processes whose parent is PID (from /proc: ps may
#	not be installed).
children() {
  local st
  for st in /proc/[0-9]*/stat; do
    st=${st%/stat}
    [ "$(proc_field "${st#/proc/}" 4 2>/dev/null)" = "$1" ] && echo "${st#/proc/}"
  done
  return 0
}

# node_pid DIR N -- the postmaster's pid from its pid file, or nothing.
node_pid() {
  [ -f "$1/n$2/postmaster.pid" ] && head -1 "$1/n$2/postmaster.pid" || true
}

# start_node DIR N BINDIR --
#	Starts node N and waits until it takes connections.
start_node() {
  local dir=$1 n=$2 bin=$3
  (cd "$dir" && "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/n$n" -l "$dir/n$n.log" -w -t 30 \
     -o "-k $dir -p ${ports[$n]}" start) >/dev/null
}

# stop_nodes STATE-DIR DIR SIGNAL -- stops every node by its recorded pid.
stop_nodes() {
  local n pid rc=0
  for n in 1 2 3; do
    pid=$(env_value "$1/cluster.env" "QW_PG_PID_N$n")
    [ -n "$pid" ] || pid=$(node_pid "$2" "$n")
    [ -n "$pid" ] && { stop_postmaster "$pid" "$2/n$n" "$3" || rc=1; }
  done
  return $rc
}

# watch STATE-DIR DIR OWNER --
#	Stops the nodes and removes DIR once OWNER is gone (or DIR is).
watch() {
  local state=$1 dir=$2 owner=$3
  mkfifo "$dir/tick"
  exec 3<>"$dir/tick"
  trap 'stop_nodes "$state" "$dir" INT || true; remove_cluster_dir "$dir"; exit 0' TERM
  while [ -d "$dir" ] && same_process "$owner"; do
    read -r -t 1 -u 3 _ || true
  done
  [ -d "$dir" ] || exit 0
  stop_nodes "$state" "$dir" INT || true
  for n in 1 2 3; do cp -f "$dir/n$n.log" "$state/n$n.log" 2>/dev/null || true; done
  remove_cluster_dir "$dir"
}

# wait_streaming DIR BINDIR USER COUNT --
#	Waits (30 s at most) until COUNT standbys stream from node 1.
wait_streaming() {
  local i got
  for ((i = 0; i < 300; i++)); do
    got=$("$2/psql" -X -At -h "$1" -p "${ports[1]}" -U "$3" -d postgres \
          -c "select count(*) from pg_stat_replication where state = 'streaming'" 2>/dev/null || echo 0)
    [ "$got" -ge "$4" ] && return 0
    sleep 0.1
  done
  echo "replicas.sh: only $got of $4 standbys stream after 30 s" >&2
  return 1
}

setup() {
  local state mode=${2:-sync} owner_pid=${3:-$PPID}
  state=$(mkdir -p "$1" && cd "$1" && pwd)
  local env=$state/cluster.env owner
  owner="$owner_pid:$(proc_field "$owner_pid" 22)"
  if [ -f "$env" ]; then
    local old
    old=$(env_value "$env" QW_PG_OWNER)
    if [ -n "$old" ] && [ "$old" != "$owner" ] && same_process "$old"; then
      echo "replicas.sh: process ${old%%:*} uses the cluster of $state" >&2
      return 1
    fi
    cleanup "$state" >/dev/null || true
  fi
  local sync_names commit
  case "$mode" in
    sync) sync_names="FIRST 1 (n1,n2,n3)"; commit=on ;;
    apply) sync_names="FIRST 2 (n1,n2,n3)"; commit=remote_apply ;;
    async) sync_names=""; commit=on ;;
    *) echo "replicas.sh: mode sync, apply or async" >&2; return 2 ;;
  esac

  local bin user t0=$EPOCHREALTIME dir
  bin=$(pg_bindir)
  user=$(id -un)
  [ "$(id -u)" = 0 ] && user=postgres
  dir=$(mktemp -d /tmp/qwpg-XXXXXX)
  chmod 0700 "$dir"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$dir"
  if ! (cd "$dir" && "${as_owner[@]}" "$bin/initdb" -D "$dir/n1" -U "$user" -E UTF8 --locale=C \
          -N --no-instructions -A trust) >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    remove_cluster_dir "$dir"
    return 1
  fi
  printf 'local all all trust\nlocal replication all trust\n' >"$dir/n1/pg_hba.conf"
  # hot_standby_feedback: a standby's long read would otherwise be
  # cancelled when the primary vacuums away rows its snapshot still sees.
  cat >>"$dir/n1/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_permissions = 0700
fsync = on
synchronous_commit = $commit
synchronous_standby_names = '$sync_names'
hot_standby = on
hot_standby_feedback = on
wal_level = replica
max_wal_senders = 10
wal_keep_size = 64MB
shared_buffers = 16MB
max_connections = 200
max_prepared_transactions = 8
EOF
  local n
  for n in 2 3; do
    "${as_owner[@]}" cp -a "$dir/n1" "$dir/n$n"
    "${as_owner[@]}" touch "$dir/n$n/standby.signal"
    echo "primary_conninfo = 'host=$dir port=${ports[1]} user=$user application_name=n$n'" \
      | "${as_owner[@]}" tee -a "$dir/n$n/postgresql.conf" >/dev/null
  done
  for n in 1 2 3; do
    echo "cluster_name = 'n$n'" | "${as_owner[@]}" tee -a "$dir/n$n/postgresql.conf" >/dev/null
  done
  cat >"$env" <<EOF
PGHOST=$dir
PGPORT=${ports[1]}
PGUSER=$user
PGDATABASE=postgres
QW_PG_CONNINFO=host=$dir port=${ports[1]} user=$user dbname=postgres
QW_PG_DATA=$dir/n1
QW_PG_OWNER=$owner
QW_PG_BINDIR=$bin
QW_PG_MODE=$mode
QW_PG_STANDBY_PORTS=${ports[2]} ${ports[3]}
QW_PG_PORTS=${ports[1]} ${ports[2]} ${ports[3]}
EOF
  nohup bash "$script" watch "$state" "$dir" "$owner" </dev/null >>"$dir/watch.log" 2>&1 &
  record "$state" QW_PG_WATCHER $!
  for n in 1 2 3; do
    if ! start_node "$dir" "$n" "$bin"; then
      echo "replicas.sh: node n$n did not start; its log:" >&2
      cat "$dir/n$n.log" >&2 || true
      cleanup "$state" >/dev/null || true
      return 1
    fi
    record "$state" "QW_PG_PID_N$n" "$(node_pid "$dir" "$n")"
  done
  record "$state" QW_PG_PID "$(node_pid "$dir" 1)"
  wait_streaming "$dir" "$bin" "$user" 2 || { cleanup "$state" >/dev/null || true; return 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v d="$dir" -v m="$mode" \
    'BEGIN { printf "replicas.sh: primary and two standbys (%s) ready in %.2f s in %s\n", m, b - a, d }'
}

cleanup() {
  local state dir rc=0
  state=$(cd "$1" 2>/dev/null && pwd) || return 0
  dir=$(env_value "$state/cluster.env" PGHOST)
  [ -n "$dir" ] || { echo "replicas.sh: no cluster recorded in $1"; return 0; }
  stop_nodes "$state" "$dir" INT || rc=1
  local w
  w=$(env_value "$state/cluster.env" QW_PG_WATCHER)
  if [ -n "$w" ] && alive "$w" && cmdline_has "$w" "$script" watch "$state" "$dir"; then
    # The nodes are stopped and the directory goes below: a watcher slow
    # to take its signal (seen on a loaded machine) has nothing left to
    # do, so it is ended rather than failing the cleanup.
    kill -TERM "$w" 2>/dev/null || true
    if ! wait_gone "$w" 10; then
      echo "replicas.sh: watcher $w still runs 10 s after SIGTERM: SIGKILL" >&2
      kill -KILL "$w" 2>/dev/null || true
      wait_gone "$w" 5 || true
    fi
  fi
  for n in 1 2 3; do cp -f "$dir/n$n.log" "$state/n$n.log" 2>/dev/null || true; done
  remove_cluster_dir "$dir"
  rm -f "$state/cluster.env"
  echo "replicas.sh: $dir stopped and removed"
  return $rc
}

# node_cmd OP STATE-DIR N [M] -- the operations on one node.
node_cmd() {
  local op=$1 state dir n=$3 bin user pid
  state=$(cd "$2" && pwd)
  dir=$(env_value "$state/cluster.env" PGHOST)
  bin=$(env_value "$state/cluster.env" QW_PG_BINDIR)
  user=$(env_value "$state/cluster.env" PGUSER)
  pid=$(env_value "$state/cluster.env" "QW_PG_PID_N$n")
  case "$op" in
    kill)
      is_postmaster "$pid" "$dir/n$n" || { echo "replicas.sh: n$n is not running" >&2; return 1; }
      # The children first, so that none outlives its postmaster.
      local kids
      kids=$(children "$pid")
      kill -KILL "$pid" $kids 2>/dev/null || true
      local k
      for k in $pid $kids; do wait_gone "$k" 5; done
      ;;
    stop) stop_postmaster "$pid" "$dir/n$n" INT ;;
    start)
      # A killed postmaster may stay a zombie where nothing reaps it, and
      # its lock files would keep the node from starting.
      if [ -n "$pid" ] && ! alive "$pid" && [ "$(node_pid "$dir" "$n")" = "$pid" ]; then
        rm -f "$dir/n$n/postmaster.pid" "$dir/.s.PGSQL.${ports[$n]}.lock"
      fi
      start_node "$dir" "$n" "$bin"
      record "$state" "QW_PG_PID_N$n" "$(node_pid "$dir" "$n")"
      ;;
    promote) (cd "$dir" && "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/n$n" -w -t 30 promote) >/dev/null ;;
    lsn)
      # How far the node has received the primary's log, in bytes: the
      # standby to promote is the one furthest on, since the other can
      # follow only a primary whose history holds all it has received.
      "$bin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$dir" -p "${ports[$n]}" -U "$user" -d postgres \
        -c "select coalesce(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn()) - '0/0'::pg_lsn"
      ;;
    follow)
      local m=$4
      "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "${ports[$n]}" -U "$user" -d postgres \
        -c "alter system set primary_conninfo = 'host=$dir port=${ports[$m]} user=$user application_name=n$n'" \
        -c "select pg_reload_conf()" >/dev/null
      ;;
  esac
}

case "${1:-}" in
  setup) [ $# -ge 2 ] || exit 2; setup "$2" "${3:-sync}" "${4:-$PPID}" ;;
  cleanup) [ $# = 2 ] || exit 2; cleanup "$2" ;;
  watch) [ $# = 4 ] || exit 2; watch "$2" "$3" "$4" ;;
  kill|stop|start|promote|lsn) [ $# = 3 ] || exit 2; node_cmd "$1" "$2" "$3" ;;
  pids)
    [ $# = 3 ] || exit 2
    pid=$(env_value "$2/cluster.env" "QW_PG_PID_N$3")
    echo "$pid"
    children "$pid"
    ;;
  follow) [ $# = 4 ] || exit 2; node_cmd follow "$2" "$3" "$4" ;;
  *) echo "usage: replicas.sh setup|cleanup|kill|stop|start|promote|lsn|follow STATE-DIR ..." >&2; exit 2 ;;
esac
