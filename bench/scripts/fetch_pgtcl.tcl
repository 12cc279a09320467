# Fetches the benchmark table from a PostgreSQL server through pgtcl.
#   tclsh fetch_pgtcl.tcl SOCKETDIR DB USER getTuple|llist
# Prints "FORM SECONDS ROWS".
package require Pgtcl
lassign $argv sockdir db user form

proc fetch {c form} {
    set q "select id, name, score, tag from bench"
    set r [pg_exec $c $q]
    if {[pg_result $r -status] ne "PGRES_TUPLES_OK"} {
	error [pg_result $r -error]
    }
    set n 0
    switch -- $form {
	getTuple {
	    set rows [pg_result $r -numTuples]
	    for {set i 0} {$i < $rows} {incr i} {
		lassign [pg_result $r -getTuple $i] id name score tag
		incr n
	    }
	}
	llist {
	    set all [pg_result $r -llist]
	    set n [llength $all]
	}
	default { error "unknown form $form" }
    }
    pg_result $r -clear
    return $n
}

set c [pg_connect -conninfo "host=$sockdir dbname=$db user=$user"]
set t0 [clock microseconds]
set n [fetch $c $form]
set t [expr {([clock microseconds] - $t0) / 1e6}]
pg_disconnect $c
puts "$form $t $n"
