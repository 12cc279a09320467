# Fetches the benchmark table from a MariaDB server through mysqltcl.
#   tclsh fetch_mysqltcl.tcl SOCKET DB map|next|list
# Prints "FORM SECONDS ROWS", and for list the seconds of the command alone
# after them.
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
	    # The command's own time is kept apart from the whole, which also
	    # has the list released when the procedure returns.
	    set t0 [clock microseconds]
	    set rows [mysqlsel $h $q -list]
	    set n [llength $rows]
	    set ::command [expr {([clock microseconds] - $t0) / 1e6}]
	}
	default { error "unknown form $form" }
    }
    return $n
}

set h [mysqlconnect -socket $sock -user root -db $db]
# Made before the clock starts: a variable made inside the timed part
# takes memory the allocator may have to make room for first.
set command 0
set t0 [clock microseconds]
set n [fetch $h $form]
set t [expr {([clock microseconds] - $t0) / 1e6}]
mysqlclose $h
puts [string trim "$form $t $n [expr {$form eq "list" ? $::command : ""}]"]
