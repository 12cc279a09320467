# gate.sh -- the sample msqlgate that make serve and make run share,
# sourced by serve.sh and run.sh.  It lives in the run dir ($rundir, by
# default run/ at the top of the repository):
#
#   data/            the databases, kept from one start to the next; the
#                    sample databases that are missing are loaded
#   msql.sock        its socket (in a temp dir named in msqlgate.env when
#                    the run dir's path is too long for a socket)
#   msqlgate.pid     the server's pid while it runs
#   msqlgate.log     what it logs (the one before as msqlgate.log.1)
#   msqlgate.env     the lines that point a shell at it
#   msqlgate.owner   "run" while make run would stop it at its end,
#                    "serve" once make serve has started or adopted it
#
# Needs $root (the repository), $build (the build tree) and $rundir.

gate_pidfile() { echo "$rundir/msqlgate.pid"; }

# find_built NAME: prints the path of an executable the build made.
find_built() {
    local p
    for p in "$build/$1" "$build/src/$1" "$build/server/$1" "$build/tools/$1"; do
        [ -x "$p" ] && [ -f "$p" ] && { echo "$p"; return 0; }
    done
    echo "$(basename "$0"): $1 is not built in $build (run make serve, make run or make build)" >&2
    return 1
}

# gate_running: true when the pid file names a live msqlgate; sets
# $gate_pid and $gate_socket.  A pid file left by one that died is removed.
gate_running() {
    local pidfile pid exe
    pidfile=$(gate_pidfile)
    gate_pid= gate_socket=
    [ -f "$pidfile" ] || return 1
    pid=$(head -c 20 "$pidfile" | tr -dc 0-9)
    # A rebuild replaces the binary under a running server: its exe link
    # then ends in " (deleted)".
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$(basename "${exe% (deleted)}")" = msqlgate ]; then
        gate_pid=$pid
        gate_socket=$(sed -n 's/^export MSQL_UNIX_PORT=//p' "$rundir/msqlgate.env" 2>/dev/null)
        return 0
    fi
    rm -f "$pidfile"
    return 1
}

# gate_databases: the names of the databases in the data dir.
gate_databases() {
    local f names=()
    for f in "$rundir"/data/*.db; do
        [ -e "$f" ] && names+=("$(basename "$f" .db)")
    done
    echo "${names[*]}"
}

# gate_lock: one start at a time per run dir, or two would both find no
# server; the lock is held until the caller exits.
gate_lock() {
    exec 8>"$rundir/serve.lock"
    flock -w 20 8 || { echo "$(basename "$0"): another start holds $rundir/serve.lock" >&2; return 1; }
}

# gate_owner [WHO]: prints who stops the server, or makes it WHO.
gate_owner() {
    if [ $# -gt 0 ]; then
        echo "$1" >"$rundir/msqlgate.owner"
    else
        cat "$rundir/msqlgate.owner" 2>/dev/null || true
    fi
}

# gate_start: seeds the sample databases that are missing and starts the
# server in a session of its own (it outlives the make that started it),
# waits until it serves, and writes its pid file.  Sets $gate_pid and
# $gate_socket.  Fails with the server's log when it does not come up.
gate_start() {
    local gate sql name sockdir i
    gate=$(find_built msqlgate) || return 1
    # Without an access list every local user who reaches the socket may
    # write every database: the run dir, the socket's, is the owner's alone.
    mkdir -p "$rundir/data"
    chmod 0700 "$rundir"
    for sql in "$root/server/sample.sql" "$root"/apps/sample/*.sql; do
        name=$(basename "$sql" .sql)
        [ -e "$rundir/data/$name.db" ] && continue
        "$gate" --data-dir "$rundir/data" --load "$name" "$sql" >"$rundir/load-$name.log" 2>&1 || {
            echo "$(basename "$0"): loading $sql failed:" >&2
            cat "$rundir/load-$name.log" >&2
            return 1
        }
    done
    # A UNIX socket path is short; a deep checkout gets a temp dir instead.
    sockdir=$rundir
    if [ ${#rundir} -gt 80 ]; then
        sockdir=$(mktemp -d /tmp/msqlgate.XXXXXX)
    fi
    gate_socket=$sockdir/msql.sock
    [ -f "$rundir/msqlgate.log" ] && mv -f "$rundir/msqlgate.log" "$rundir/msqlgate.log.1"
    setsid "$gate" --data-dir "$rundir/data" --socket "$gate_socket" \
        >"$rundir/msqlgate.log" 2>&1 </dev/null 8>&- 9>&- &
    gate_pid=$!
    for ((i = 0; i < 100; i++)); do
        grep -qs '^ready' "$rundir/msqlgate.log" && break
        kill -0 "$gate_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -qs '^ready' "$rundir/msqlgate.log"; then
        kill "$gate_pid" 2>/dev/null || true
        echo "$(basename "$0"): msqlgate did not start; its log:" >&2
        cat "$rundir/msqlgate.log" >&2
        return 1
    fi
    echo "$gate_pid" >"$(gate_pidfile)"
    {
        echo "export PATH=$build/bin:\$PATH"
        echo "export MSQL_UNIX_PORT=$gate_socket"
    } >"$rundir/msqlgate.env"
}

# gate_stop: stops the server of the pid file by that pid (SIGTERM, then
# up to 10 s for it to remove its socket and exit).
gate_stop() {
    local i
    gate_running || return 0
    kill "$gate_pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$gate_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$gate_pid" 2>/dev/null; then
        echo "$(basename "$0"): msqlgate (pid $gate_pid) is still running 10 s after SIGTERM" >&2
        return 1
    fi
    rm -f "$(gate_pidfile)" "$rundir/msqlgate.env" "$rundir/msqlgate.owner"
    case $gate_socket in
        /tmp/msqlgate.*/msql.sock) rm -rf "$(dirname "$gate_socket")" ;;
    esac
}
