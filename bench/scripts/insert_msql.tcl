# Inserts rows into a fresh table through Msqltcl; run by quorvWish.
#   quorvWish insert_msql.tcl SOCKET DB autocommit|transaction|multirow ROWS [PER]
# autocommit: one insert statement a row, each committed (and synced) by
# itself; transaction: the same statements between begin and commit;
# multirow: insert ... values (...), (...) with PER rows a statement
# (default 100), each statement committed by itself.
# Prints "FORM SECONDS ROWS", ROWS as counted in the table afterwards.
package require Msqltcl
lassign $argv sock db form rows per
if {$per eq ""} {
    set per 100
}
set env(MSQL_UNIX_PORT) $sock

proc values {i} {
    return "($i, 'name [msqlquote $i]', [expr {$i * 0.5}])"
}

proc insert {h form rows per} {
    switch -- $form {
	autocommit {
	    for {set i 0} {$i < $rows} {incr i} {
		msqlexec $h "insert into bulk_insert values [values $i]"
	    }
	}
	transaction {
	    msqlexec $h begin
	    for {set i 0} {$i < $rows} {incr i} {
		msqlexec $h "insert into bulk_insert values [values $i]"
	    }
	    msqlexec $h commit
	}
	multirow {
	    for {set i 0} {$i < $rows} {incr i $per} {
		set tuples {}
		for {set j $i} {$j < min($i + $per, $rows)} {incr j} {
		    lappend tuples [values $j]
		}
		msqlexec $h "insert into bulk_insert values [join $tuples {, }]"
	    }
	}
	default { error "unknown form $form" }
    }
}

set h [msqlconnect]
msqluse $h $db
msqlexec $h "drop table if exists bulk_insert"
msqlexec $h "create table bulk_insert (id int not null primary key, name char(32), score real)"
set t0 [clock microseconds]
insert $h $form $rows $per
set t [expr {([clock microseconds] - $t0) / 1e6}]
set n [lindex [msqlsel -list $h "select count(*) from bulk_insert"] 0 0]
msqlexec $h "drop table bulk_insert"
msqlclose $h
puts "$form $t $n"
exit 0
