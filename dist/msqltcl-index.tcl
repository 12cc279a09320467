# The index that tclsh finds by itself in PREFIX/lib/tcltk, which it
# searches for packages: the package lives in PREFIX/lib/msqltcl, and its
# own index there says how to load it.
apply {{dir} {source [file join $dir pkgIndex.tcl]}} \
    [file join [file dirname [file dirname $dir]] msqltcl]
