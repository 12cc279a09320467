#!/usr/bin/env bash
# Runs msqlbrowse in quorvWish. With no server named it uses the msqlgate
# of make serve (scripts/gate.sh), starting it when it is not running,
# and then stops it when the browser ends. With no X display the
# browser runs under Xvfb, runs the sample query, writes a screenshot of
# its window and exits; the screenshot's path is printed.
#
#   scripts/run.sh [--host H [--port N]] [--socket PATH] [--db NAME]
#                  [--query SQL] [--screenshot FILE]
#
# --host H talks TCP to the server on H (--port N, else MSQL_TCP_PORT,
# picks the port); --socket PATH talks to the local server listening on
# PATH. Either one means no private server is started. It builds
# nothing: make run builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QW_BUILD_DIR:-$root/build}

usage() {
    echo "usage: scripts/run.sh [--host H [--port N]] [--socket PATH] [--db NAME] [--query SQL] [--screenshot FILE]"
}

host= port= socket= db=shop screenshot=
query='select orders.id, customers.name, customers.city, products.name, orders.quantity, orders.shipped from orders, customers, products where orders.customer_id = customers.id and orders.product_id = products.id order by orders.id'
while [ $# -gt 0 ]; do
    case $1 in
        --host|--port|--socket|--db|--query|--screenshot)
            [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; usage >&2; exit 2; }
            case $1 in
                --host) host=$2 ;;
                --port) port=$2 ;;
                --socket) socket=$2 ;;
                --db) db=$2 ;;
                --query) query=$2 ;;
                --screenshot) screenshot=$2 ;;
            esac
            shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

. "$root/scripts/gate.sh"

shell_bin=$(find_built quorvWish)

rundir=${QW_RUN_DIR:-$root/run}
mkdir -p "$rundir"
# One run at a time per run dir: the first would stop the server that the
# second one uses.
exec 9>"$rundir/lock"
if ! flock -n 9; then
    echo "run.sh: another run is using $rundir" >&2
    exit 1
fi
started=

# finish: the way out, whatever the reason: the server goes if this run
# started it.  Children still shutting down (Xvfb, say) inherited the
# lock's descriptor; a lock belongs to the open file, so it is released
# here rather than when the last of them closes it, and a run straight
# after this one is not refused.
finish() {
    if [ -n "$started" ] && [ "$(gate_owner)" = run ]; then
        gate_stop || true
    fi
    flock -u 9 || true
}
trap finish EXIT
trap 'exit 130' INT TERM

if [ -z "$host" ] && [ -z "$socket" ]; then
    # The one make serve started serves this run too and keeps running.
    gate_lock
    if gate_running; then
        echo "using msqlgate (pid $gate_pid) on $gate_socket, started by make serve"
    else
        gate_start
        gate_owner run
        started=1
        echo "msqlgate (pid $gate_pid) running on $gate_socket (data in $rundir/data, log in $rundir/msqlgate.log)"
    fi
    socket=$gate_socket
    flock -u 8
fi

export MODROOT=$root
[ -n "$socket" ] && export MSQL_UNIX_PORT=$socket
args=(--db "$db" --query "$query")
[ -n "$host" ] && args+=(--host "$host")
[ -n "$port" ] && args+=(--port "$port")
[ -n "$socket" ] && args+=(--socket "$socket")

status=0
if [ -n "${DISPLAY:-}" ] && [ -z "$screenshot" ]; then
    "$shell_bin" "$root/apps/msqlbrowse.tcl" "${args[@]}" || status=$?
else
    screenshot=${screenshot:-$rundir/msqlbrowse.png}
    rm -f "$screenshot"
    args+=(--screenshot "$screenshot")
    # Unattended: bounded even if the server never answers.
    if [ -n "${DISPLAY:-}" ]; then
        timeout 120 "$shell_bin" "$root/apps/msqlbrowse.tcl" "${args[@]}" >/dev/null || status=$?
    else
        timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
            "$shell_bin" "$root/apps/msqlbrowse.tcl" "${args[@]}" >/dev/null || status=$?
    fi
    if [ -s "$screenshot" ]; then
        echo "screenshot: $screenshot"
    else
        echo "run.sh: no screenshot was written" >&2
        [ $status -ne 0 ] || status=1
    fi
fi
exit $status
