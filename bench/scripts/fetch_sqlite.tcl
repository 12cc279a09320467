# Fetches the benchmark table with SQLite's Tcl package, in-process.
#   tclsh fetch_sqlite.tcl DBFILE eval
# Prints "FORM SECONDS ROWS".
package require sqlite3
lassign $argv file form

proc fetch {form} {
    set q "select id, name, score, tag from bench"
    set n 0
    switch -- $form {
	eval { db eval $q { incr n } }
	default { error "unknown form $form" }
    }
    return $n
}

sqlite3 db $file -readonly 1
set t0 [clock microseconds]
set n [fetch $form]
set t [expr {([clock microseconds] - $t0) / 1e6}]
db close
puts "$form $t $n"
