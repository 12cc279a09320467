#!/usr/bin/env bash
# Runs msqlbrowse in quorvWish. With no server named it starts a private
# msqlgate on a socket and data dir under run/, seeded with the sample
# databases, and stops it when the browser ends. With no X display the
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

# find_built NAME: prints the path of an executable the build made.
find_built() {
    local p
    for p in "$build/$1" "$build/src/$1" "$build/server/$1"; do
        [ -x "$p" ] && { echo "$p"; return 0; }
    done
    p=$(find "$build" -name "$1" -type f -perm -u+x -print -quit 2>/dev/null)
    [ -n "$p" ] && { echo "$p"; return 0; }
    echo "run.sh: $1 is not built in $build (run make run, or make build)" >&2
    return 1
}

shell_bin=$(find_built quorvWish)

rundir=${QW_RUN_DIR:-$root/run}
mkdir -p "$rundir"
# One run at a time per run dir: a second one would wipe the first's data.
exec 9>"$rundir/lock"
if ! flock -n 9; then
    echo "run.sh: another run is using $rundir" >&2
    exit 1
fi
server_pid=
tmp_sockdir=

# stop_server: ends the private server, if this script started one.
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
    if [ -n "$tmp_sockdir" ]; then
        rm -rf "$tmp_sockdir"
        tmp_sockdir=
    fi
}
# finish: the way out, whatever the reason.  Children still shutting
# down (Xvfb, say) inherited the lock's descriptor; a lock belongs to the
# open file, so it is released here rather than when the last of them
# closes it, and a run straight after this one is not refused.
finish() {
    stop_server
    flock -u 9 || true
}
trap finish EXIT
trap 'exit 130' INT TERM

if [ -z "$host" ] && [ -z "$socket" ]; then
    gate_bin=$(find_built msqlgate)
    # A UNIX socket path is short; a deep checkout gets a temp dir instead.
    sockdir=$rundir
    if [ ${#rundir} -gt 80 ]; then
        tmp_sockdir=$(mktemp -d /tmp/msqlbrowse.XXXXXX)
        sockdir=$tmp_sockdir
    fi
    socket=$sockdir/msql.sock
    data=$rundir/data
    # Every run starts from the sample as shipped.
    rm -rf "$data"
    mkdir -p "$data"
    for sql in "$root"/apps/sample/*.sql; do
        name=$(basename "$sql" .sql)
        "$gate_bin" --data-dir "$data" --load "$name" "$sql" >"$rundir/load-$name.log" 2>&1 || {
            echo "run.sh: loading $sql failed:" >&2
            cat "$rundir/load-$name.log" >&2
            exit 1
        }
    done
    "$gate_bin" --data-dir "$data" --socket "$socket" >"$rundir/msqlgate.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        [ -S "$socket" ] && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -S "$socket" ]; then
        echo "run.sh: msqlgate did not start; its log:" >&2
        cat "$rundir/msqlgate.log" >&2
        exit 1
    fi
    echo "msqlgate (pid $server_pid) running on $socket (data in $data, log in $rundir/msqlgate.log)"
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
