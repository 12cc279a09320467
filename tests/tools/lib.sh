# lib.sh -- what the tools' shell tests share: a scratch directory that
# goes at the end, with the server started in it stopped by its pid.
#
#   scratch_dir NAME           sets $dir to a fresh /tmp/qw-NAME-XXXXXX
#   start_gate MSQLGATE SAMPLE seeds database sample in $dir/data, serves
#                              it on $dir/s (MSQL_UNIX_PORT), waits for
#                              the ready line, bounded

gate_pid=""
dir=""

cleanup() {
  if [ -n "$gate_pid" ]; then
    kill "$gate_pid" 2>/dev/null && wait "$gate_pid" 2>/dev/null
  fi
  [ -n "$dir" ] && rm -rf "$dir"
  return 0
}

scratch_dir() {
  dir=$(mktemp -d "/tmp/qw-$1-XXXXXX")
  trap cleanup EXIT
}

start_gate() {
  local gate=$1 sample=$2 i
  "$gate" --data-dir "$dir/data" --load sample "$sample" 2>/dev/null
  "$gate" --data-dir "$dir/data" --socket "$dir/s" >"$dir/out" 2>"$dir/log" &
  gate_pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -qs '^ready' "$dir/out" && break
    sleep 0.1
  done
  export MSQL_UNIX_PORT=$dir/s
}
