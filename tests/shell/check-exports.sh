#!/usr/bin/env bash
# Checks the exported names against the one list of them (msql/exports.list):
# first the list against the declarations of msql.h, so that a name
# missing from the list or left in it is caught; then a built binary's
# dynamic symbol table against the list.
#
#   check-exports.sh LIST HEADER EXE [--with-msql]
#       the shell executable: every name the shared libraries loaded with
#       it may call is there, and nothing else of the program is
#       (--with-msql when the client library is linked in: the names the
#       list marks "shell" are then required; without it they must be
#       absent like any other)
#   check-exports.sh LIST HEADER --library LIB
#       the shared client library: exactly the list's names
set -euo pipefail
list=$1
header=$2
shift 2

mapfile -t listed < <(grep -E '^[A-Za-z_]' "$list" | awk '{print $1}')
mapfile -t for_shell < <(grep -E '^[A-Za-z_]' "$list" | awk '$2 == "shell" {print $1}')
# What msql.h declares: the names of its functions and variables, on the
# lines that start a declaration (comments are indented or start with /*).
mapfile -t declared < <(grep -E '^[A-Za-z]' "$header" \
  | grep -oE '\<msql[A-Z][A-Za-z0-9_]*[[:space:]]*[[(]' | tr -d '[( \t' | sort -u)

status=0
declare -A in_list=() in_header=()
for name in "${listed[@]}"; do in_list[$name]=1; done
for name in "${declared[@]}"; do in_header[$name]=1; done
for name in "${declared[@]}"; do
  [ -n "${in_list[$name]:-}" ] || { echo "declared in $header but not in $list: $name"; status=1; }
done
for name in "${listed[@]}"; do
  [ -n "${in_header[$name]:-}" ] || { echo "in $list but not declared in $header: $name"; status=1; }
done

# checkExports FILE OTHERS --
#   Every name of the array required is among FILE's defined dynamic
#   symbols (version nodes, absolute symbols, left out), and nothing else
#   is there but reserved names and, with OTHERS "copied", data of shared
#   libraries copied into an executable (NAME@VERSION).  The names seen
#   are left in the array have.
checkExports() {
  local file=$1 others=$2 name base allowed
  mapfile -t exported < <(nm -D --defined-only "$file" | awk '$2 != "A" {print $NF}')
  have=()
  for name in "${exported[@]}"; do have[${name%%@*}]=1; done
  for name in "${required[@]}"; do
    [ -n "${have[$name]:-}" ] || { echo "missing export of $file: $name"; status=1; }
  done
  allowed=" ${required[*]} "
  for name in "${exported[@]}"; do
    base=${name%%@*}
    case $allowed in *" $base "*) continue ;; esac
    case $name in _*) continue ;; esac
    if [ "$others" = copied ]; then
      case $name in *@*) continue ;; esac
    fi
    echo "unexpected export of $file: $name"
    status=1
  done
}
declare -A have=()

if [ "${1:-}" = --library ]; then
  lib=$2
  required=("${listed[@]}")
  checkExports "$lib" none
  [ $status -eq 0 ] && echo "exports ok: $lib exports the ${#listed[@]} names of $list, and msql.h declares them"
  exit $status
fi

exe=$1
with_msql=${2:-}
required=(Tcl_AppInit putenv)
hidden=(main dravoPutenv Tkx_Init Tkx_SafeInit TkX_MainEx rcsId use_rcsId)
declare -A shell_export=()
for name in "${for_shell[@]}"; do shell_export[$name]=1; done
for name in "${listed[@]}"; do
  [ -n "${shell_export[$name]:-}" ] || hidden+=("$name")
done
[ "$with_msql" = --with-msql ] && required+=("${for_shell[@]}")

checkExports "$exe" copied
for name in "${hidden[@]}"; do
  [ -z "${have[$name]:-}" ] || { echo "exported but must not be: $name"; status=1; }
done
[ $status -eq 0 ] && echo "exports ok: ${#required[@]} required names present, nothing else of the program visible"
exit $status
