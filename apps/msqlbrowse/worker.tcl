# worker.tcl --
#
#	The process in which msqlbrowse runs its queries.  The client
#	library serves one exchange at a time per process, and a query
#	waits for the server's whole reply: run in the window's process, a
#	slow query would freeze the window.  Here it blocks only this
#	process, while the window reads the rows as they come and can end
#	the query by ending the process (the server then frees the
#	abandoned statement, because its client has hung up).
#
#	Run by a plain tclsh:  tclsh worker.tcl
#	Environment: MSQLBROWSE_AUTO_PATH, the window's auto_path (a Tcl
#	list), where Msqltcl is found.
#
#	Messages are Tcl lists, one a line, in UTF-8, framed by files.tcl
#	(backslash, CR and LF escaped), which the window loads too.
#	  window -> worker:  connect HOST PORT SOCKET MARKER
#	                     query ID DB SQL
#	  worker -> window:  ready
#	                     connected
#	                     error ID MESSAGE LOST   (LOST 1: the connection is gone)
#	                     done ID MS              (a statement without rows)
#	                     fields ID NAMES TABLES TYPES COUNT
#	                     rows ID ROW ...
#	                     end ID COUNT MS
#	End of input ends the worker.

if {[info exists env(MSQLBROWSE_AUTO_PATH)]} {
    set auto_path [concat $env(MSQLBROWSE_AUTO_PATH) $auto_path]
}

source [file join [file dirname [info script]] files.tcl]

namespace eval ::worker {
    variable handle ""
    # Rows per message: enough to keep the pipe busy, few enough that the
    # window gets the first rows of a large result at once.
    variable batch 200
}

# worker::send --
#	Writes one message to the window and flushes it.
proc ::worker::send {args} {
    ::msqlbrowse::framing::send stdout $args
}

# worker::lost --
#	Returns 1 when the handle no longer has a connection.
proc ::worker::lost {} {
    variable handle
    if {$handle eq "" || [catch {msqlstate $handle} state]} {
	return 1
    }
    return [expr {$state ni {CONNECTED RESULT_PENDING}}]
}

# worker::connect --
#	Opens the connection the window asked for: a host over TCP (with a
#	port, or the library's default), else the local socket.
proc ::worker::connect {host port socket marker} {
    variable handle
    global env
    if {$port ne ""} {
	set env(MSQL_TCP_PORT) $port
    }
    if {$socket ne ""} {
	set env(MSQL_UNIX_PORT) $socket
    }
    if {$handle ne ""} {
	catch {msqlclose $handle}
	set handle ""
    }
    if {[catch {
	set handle [expr {$host eq "" ? [msqlconnect] : [msqlconnect $host]}]
	msqlnull -handle $handle $marker
    } msg]} {
	set handle ""
	send error - $msg 1
	return
    }
    send connected
}

# worker::query --
#	Runs a statement in a database and sends its rows in batches.
proc ::worker::query {id db sql} {
    variable handle
    variable batch
    if {$handle eq ""} {
	send error $id "Not connected" 1
	return
    }
    if {[catch {
	if {$db ne ""} {
	    msqluse $handle $db
	}
	set t0 [clock microseconds]
	set n [msqlsel $handle $sql]
	set ms [format %.1f [expr {([clock microseconds] - $t0) / 1000.0}]]
	if {$n < 0} {
	    send done $id $ms
	} else {
	    lassign [msqlcol $handle -current name table type] names tables types
	    send fields $id $names $tables $types $n
	    set rows {}
	    set count 0
	    while {[llength [set row [msqlnext $handle]]] > 0} {
		lappend rows $row
		if {[llength $rows] >= $batch} {
		    send rows $id {*}$rows
		    set rows {}
		}
		incr count
	    }
	    if {[llength $rows]} {
		send rows $id {*}$rows
	    }
	    send end $id $count $ms
	}
    } msg]} {
	send error $id $msg [lost]
    }
}

if {[catch {package require Msqltcl} msg]} {
    fconfigure stdout -encoding utf-8 -translation lf
    ::worker::send error - "cannot load package Msqltcl: $msg" 1
    exit 1
}
fconfigure stdin -encoding utf-8 -translation lf
fconfigure stdout -encoding utf-8 -translation lf -buffering full
::worker::send ready
while {[::msqlbrowse::framing::receive stdin message] >= 0} {
    switch -- [lindex $message 0] {
	connect {::worker::connect {*}[lrange $message 1 4]}
	query {::worker::query {*}[lrange $message 1 3]}
	default {::worker::send error - "unknown request [lindex $message 0]" 0}
    }
}
if {$::worker::handle ne ""} {
    catch {msqlclose $::worker::handle}
}
exit 0
