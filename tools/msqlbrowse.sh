#!/bin/sh
# msqlbrowse: the browser, run by the quorvWish installed beside this
# launcher, with the Tcl library and Msqltcl of the same installation.
here=$(dirname "$(readlink -f "$0")")
prefix=$(dirname "$here")
: "${MODROOT:=$prefix}"
export MODROOT
exec "$here/quorvWish" "$prefix/share/quorvwish/msqlbrowse.tcl" "$@"
