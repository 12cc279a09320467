#!/usr/bin/env bash
# Checks the dynamic symbol table of the shell executable: every name
# the shared libraries loaded with it may call is there, and nothing
# else of the program is. Usage: check-exports.sh EXE [--with-msql]
# (--with-msql when the client library is linked in: its names are then
# required; without it they must be absent like any other).
set -euo pipefail
exe=$1
with_msql=${2:-}

required=(Tcl_AppInit putenv)
client=(msqlConnect msqlClose msqlQuery msqlStoreResult msqlFetchRow
        msqlFetchField msqlDataSeek msqlFieldSeek msqlFreeResult msqlListDBs
        msqlListTables msqlListFields msqlSelectDB msqlErrMsg)
hidden=(main dravoPutenv msqlGetServerInfo msqlGetHostInfo msqlGetProtoInfo
        msqlCreateDB msqlDropDB msqlShutdown msqlReloadAcls
        Tkx_Init Tkx_SafeInit TkX_MainEx rcsId use_rcsId)
[ "$with_msql" = --with-msql ] && required+=("${client[@]}")

# Names only, without the version suffix of copy-relocated data.
mapfile -t exported < <(nm -D --defined-only "$exe" | awk '{print $NF}')
declare -A have=()
for name in "${exported[@]}"; do have[${name%%@*}]=1; done

status=0
for name in "${required[@]}"; do
  [ -n "${have[$name]:-}" ] || { echo "missing export: $name"; status=1; }
done
for name in "${hidden[@]}"; do
  [ -z "${have[$name]:-}" ] || { echo "exported but must not be: $name"; status=1; }
done
allowed=" ${required[*]} "
for name in "${exported[@]}"; do
  base=${name%%@*}
  case $allowed in *" $base "*) continue ;; esac
  # What the toolchain and the C runtime put there themselves: reserved
  # names, and data of shared libraries copied into the executable.
  case $name in _*|*@*) continue ;; esac
  echo "unexpected export: $name"
  status=1
done
[ $status -eq 0 ] && echo "exports ok: ${#required[@]} required names present, nothing else of the program visible"
exit $status
