#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed shell,
# through its launcher PREFIX/bin/quorvWish, from an unrelated directory
# with no library path set: with none of the variables that name the
# library it finds its own; with one of them set the launcher leaves the
# search to the shell, whose not-found failure stays its own.
# Usage: check-install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/qw-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install check: $*"; exit 1; }
for f in bin/quorvWish lib/quorvwish/quorvWish lib/libquorv.so lib/libquorvTcl.tcl/quorvInit.tcl \
         lib/libquorvTcl.tcl/quorvCon.tcl; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
readelf -d "$prefix/lib/quorvwish/quorvWish" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\.\]' \
  || fail "installed RPATH of lib/quorvwish/quorvWish is not \$ORIGIN/.."

cat > "$prefix/report.tcl" <<'TCL'
puts [list $quorv_library [quorv::version] [pwd] $MODROOT [file tail [info nameofexecutable]]]
exit 0
TCL
# shell ENV... : the installed launcher run from /, in an environment
# without the library's variables but for ENV; prints what it printed
# (standard error too) and its exit status.
shell() {
  (cd / && env -u LD_LIBRARY_PATH -u MODROOT -u INTROOT -u ZELKROOT -u QUORV_LIBRARY "$@" \
     timeout 60 "$prefix/bin/quorvWish" "$prefix/report.tcl" 2>&1; echo "status $?")
}
lib=$prefix/lib/libquorvTcl.tcl
other=$(mktemp -d "${TMPDIR:-/tmp}/qw-other.XXXXXX")
trap 'rm -rf "$prefix" "$other"' EXIT
mkdir -p "$other/lib"
cp -r "$lib" "$other/lib/"
# A link to the launcher from elsewhere (a bin directory on PATH) is the
# launcher itself.
mkdir "$other/bin"
ln -s "$prefix/bin/quorvWish" "$other/bin/quorvWish"
linked=$(cd / && env -u MODROOT -u INTROOT -u ZELKROOT -u QUORV_LIBRARY timeout 60 \
         "$other/bin/quorvWish" "$prefix/report.tcl" 2>&1) || true
[ "$linked" = "$lib 2.1 / $prefix quorvWish" ] || fail "through a link the launcher printed '$linked'"
while IFS='|' read -r what env want; do
  # shellcheck disable=SC2086
  got=$(shell $env)
  want=${want//@P@/$prefix}
  want=${want//@O@/$other}
  [ "$got" = "$(printf '%b' "$want")" ] || fail "$what: printed '$got', expected '$want'"
done <<EOF2
nothing set: MODROOT names the prefix|X=1|$lib 2.1 / @P@ quorvWish\nstatus 0
MODROOT set: kept|MODROOT=$other|$other/lib/libquorvTcl.tcl 2.1 / @O@ quorvWish\nstatus 0
QUORV_LIBRARY set: the shell takes it|QUORV_LIBRARY=$other/lib/libquorvTcl.tcl|$other/lib/libquorvTcl.tcl 2.1 / undefined quorvWish\nstatus 0
INTROOT set: the shell searches it|INTROOT=$other|$other/lib/libquorvTcl.tcl 2.1 / undefined quorvWish\nstatus 0
a wrong ZELKROOT: the shell's own failure|ZELKROOT=$other/none|quorvWish exits: libquorvTcl.tcl not found\nstatus 1
EOF2
echo "install ok"
