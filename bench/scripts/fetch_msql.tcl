# Fetches the benchmark table through Msqltcl; run by quorvWish.
#   quorvWish fetch_msql.tcl SOCKET DB map|next|list
# Prints "FORM SECONDS ROWS", and for list the seconds of the command alone
# after them.  The loops run inside a procedure, as a script's own loops
# would, so that their variables are compiled locals.
package require Msqltcl
lassign $argv sock db form
set env(MSQL_UNIX_PORT) $sock

proc fetch {h form} {
    set q "select id, name, score, tag from bench"
    set n 0
    switch -- $form {
	map {
	    msqlsel $h $q
	    msqlmap $h {id name score tag} { incr n }
	}
	next {
	    msqlsel $h $q
	    while {[llength [set row [msqlnext $h]]]} {
		lassign $row id name score tag
		incr n
	    }
	}
	list {
	    # The command's own time is kept apart from the whole, which also
	    # has the list released when the procedure returns.
	    set t0 [clock microseconds]
	    set rows [msqlsel -list $h $q]
	    set n [llength $rows]
	    set ::command [expr {([clock microseconds] - $t0) / 1e6}]
	}
	default { error "unknown form $form" }
    }
    return $n
}

set h [msqlconnect]
msqluse $h $db
# Made before the clock starts: a variable made inside the timed part
# takes memory the allocator may have to make room for first.
set command 0
set t0 [clock microseconds]
set n [fetch $h $form]
set t [expr {([clock microseconds] - $t0) / 1e6}]
msqlclose $h
puts [string trim "$form $t $n [expr {$form eq "list" ? $::command : ""}]"]
exit 0
