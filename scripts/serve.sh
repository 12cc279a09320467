#!/usr/bin/env bash
# make serve and make stop: msqlgate on the sample databases, running
# until it is stopped (scripts/gate.sh says where it keeps everything).
#
#   scripts/serve.sh start     start it, or find the one running
#   scripts/serve.sh stop      stop it by the pid in its pid file
#   scripts/serve.sh status    say whether it runs; exit 1 when not
#
# QW_BUILD_DIR (default build/) and QW_RUN_DIR (default run/) move it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QW_BUILD_DIR:-$root/build}
rundir=${QW_RUN_DIR:-$root/run}
. "$root/scripts/gate.sh"

usage() { echo "usage: scripts/serve.sh start|stop|status"; }

# tell: how to use the running server.
tell() {
    echo "  databases: $(gate_databases) (data in $rundir/data, log in $rundir/msqlgate.log)"
    echo "to use it from this shell:"
    echo "  export PATH=$build/bin:\$PATH MSQL_UNIX_PORT=$gate_socket"
    echo "  msqlsh sample"
    echo "stop it with: make stop (its pid is in $(gate_pidfile))"
}

[ $# -eq 1 ] || { usage >&2; exit 2; }
case $1 in
    start)
        mkdir -p "$rundir"
        gate_lock
        if gate_running; then
            echo "msqlgate (pid $gate_pid) is already running on $gate_socket"
        else
            gate_start
            echo "msqlgate (pid $gate_pid) running on $gate_socket"
        fi
        # One that make run started keeps running after the run now.
        gate_owner serve
        tell ;;
    stop)
        if gate_running; then
            pid=$gate_pid
            gate_stop
            echo "msqlgate (pid $pid) stopped"
        else
            echo "msqlgate is not running (no live pid in $(gate_pidfile))"
        fi ;;
    status)
        if gate_running; then
            echo "msqlgate (pid $gate_pid) running on $gate_socket"
        else
            echo "msqlgate is not running"
            exit 1
        fi ;;
    -h|--help) usage ;;
    *) usage >&2; exit 2 ;;
esac
