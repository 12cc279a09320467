# Fetches the benchmark table from a MariaDB server through mysqltcl.
#   tclsh fetch_mysqltcl.tcl SOCKET DB map|next|list
# Prints "FORM SECONDS ROWS".
package require mysqltcl
lassign $argv sock db form

proc fetch {h form} {
    set q "select id, name, score, tag from bench"
    set n 0
    switch -- $form {
	map {
	    mysqlsel $h $q
	    mysqlmap $h {id name score tag} { incr n }
	}
	next {
	    mysqlsel $h $q
	    while {[llength [set row [mysqlnext $h]]]} {
		lassign $row id name score tag
		incr n
	    }
	}
	list {
	    set rows [mysqlsel $h $q -list]
	    set n [llength $rows]
	}
	default { error "unknown form $form" }
    }
    return $n
}

set h [mysqlconnect -socket $sock -user root -db $db]
set t0 [clock microseconds]
set n [fetch $h $form]
set t [expr {([clock microseconds] - $t0) / 1e6}]
mysqlclose $h
puts "$form $t $n"
