#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed shell
# from an unrelated directory, with MODROOT naming the prefix and no
# library path set: it must find its libraries and its Tcl library.
# Usage: check-install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/qw-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install check: $*"; exit 1; }
for f in bin/quorvWish lib/libquorv.so lib/libquorvTcl.tcl/quorvInit.tcl \
         lib/libquorvTcl.tcl/quorvCon.tcl; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
readelf -d "$prefix/bin/quorvWish" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\./lib\]' \
  || fail "installed RPATH is not \$ORIGIN/../lib"

cat > "$prefix/report.tcl" <<'TCL'
puts [list $quorv_library [quorv::version] [pwd]]
exit 0
TCL
out=$(cd / && env -u LD_LIBRARY_PATH MODROOT="$prefix" timeout 60 \
      "$prefix/bin/quorvWish" "$prefix/report.tcl")
expected="$prefix/lib/libquorvTcl.tcl 2.1 /"
[ "$out" = "$expected" ] || fail "installed shell printed '$out', expected '$expected'"
echo "install ok"
