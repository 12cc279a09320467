# gate.tcl --
#
#	Test msqlgate servers for the Tcl suites: each on a directory of its
#	own (data directory, socket, log, access list), started, waited for
#	and stopped by its process id.
#
#	Environment:
#	  MSQLGATE	the executable: msqlgate itself, or tests/pg/gate-on-pg.sh,
#			which stands a PostgreSQL database in for the data
#			directory, so that the same calls serve both backends
#
#	Every file that starts servers sources this; the driver stops what a
#	file that ended half-way left running.

if {[namespace exists ::testgate]} {
    return
}
namespace eval ::testgate {
    # Process id -> the read end of the server's standard output.
    variable running [dict create]
    # Process id -> the TCP port its ready line names (-1: none).
    variable ports [dict create]
    # How long a server may take to say it is ready, and to go after a
    # signal: the sanitizer build and the PostgreSQL wrapper (which makes
    # a database first) are slow to start.
    variable readyMs 60000
    variable goneMs 10000
}
::testsuite::atEnd ::testgate::stop

# testgate::dir --
#	A fresh, empty directory for a server, under the suite's scratch
#	directory (socket paths must stay short).
# Returns its path.
proc ::testgate::dir {name} {
    set dir [file join $::testsuite::scratch gate-$name]
    file delete -force $dir
    file mkdir $dir
    return $dir
}

# testgate::socket --
#	The socket of the servers started on dir.
proc ::testgate::socket {dir} {
    return [file join $dir gate.sock]
}

# testgate::start --
#	  testgate::start dir ?-load {db file ...}? ?-acl text? ?option ...?
#	Seeds each database db from its SQL file (msqlgate --load), writes
#	text as the access list, starts msqlgate on the data directory and
#	the socket of dir with the other options given, waits (bounded) for
#	its ready line and points the client library (MSQL_UNIX_PORT) at
#	the socket it names. The server's log goes to dir/gate.log: nothing
#	of the server's holds the test's own output open.
# Returns the server's process id.
proc ::testgate::start {dir args} {
    variable running
    variable ports
    variable readyMs
    global env
    file mkdir $dir
    set options {}
    while {[llength $args]} {
	set args [lassign $args option]
	switch -- $option {
	    -load {
		set args [lassign $args loads]
		foreach {db file} $loads {
		    exec $env(MSQLGATE) --data-dir [file join $dir data] \
			--load $db $file 2>@1
		}
	    }
	    -acl {
		set args [lassign $args text]
		set f [open [file join $dir acl] w]
		puts $f $text
		close $f
		lappend options --acl [file join $dir acl]
	    }
	    default {
		lappend options $option
	    }
	}
    }
    set log [file join $dir gate.log]
    set chan [open |[list $env(MSQLGATE) --data-dir [file join $dir data] \
	    --socket [socket $dir] {*}$options < /dev/null 2>> $log] r]
    set pid [pid $chan]
    dict set running $pid $chan
    fconfigure $chan -blocking 0
    set deadline [expr {[clock milliseconds] + $readyMs}]
    while {[gets $chan line] < 0} {
	if {[eof $chan] || [clock milliseconds] > $deadline} {
	    set why [expr {[eof $chan] ? "exited" : "not ready in $readyMs ms"}]
	    stop $pid
	    error "msqlgate did not start ($why): [readLog $log]"
	}
	after 20
    }
    if {![regexp {^ready socket=(.*) tcp=(-?[0-9]+)$} $line -> sock tcp]} {
	stop $pid
	error "msqlgate said \"$line\" instead of its ready line: [readLog $log]"
    }
    set env(MSQL_UNIX_PORT) $sock
    dict set ports $pid $tcp
    return $pid
}

# testgate::tcpPort --
#	The TCP port a running server listens on (started with --tcp-port),
#	or -1 when it has none.
proc ::testgate::tcpPort {pid} {
    variable ports
    return [dict get $ports $pid]
}

# testgate::stop --
#	  testgate::stop ?-signal name? ?pid ...?
#	Ends the given servers (every running one by default) with the
#	signal (TERM by default), waits (bounded) until each has gone, with
#	KILL after the bound, and reaps it.
proc ::testgate::stop {args} {
    variable running
    variable goneMs
    set signal TERM
    if {[lindex $args 0] eq "-signal"} {
	set args [lassign $args - signal]
    }
    set pids [expr {[llength $args] ? $args : [dict keys $running]}]
    foreach pid $pids {
	if {![dict exists $running $pid]} {
	    continue
	}
	set chan [dict get $running $pid]
	dict unset running $pid
	catch {exec kill -$signal $pid}
	# The server's standard output ends when it does.
	set deadline [expr {[clock milliseconds] + $goneMs}]
	set killed 0
	while {[read $chan] ne "" || ![eof $chan]} {
	    if {[clock milliseconds] > $deadline} {
		if {$killed} {
		    catch {close $chan}
		    error "msqlgate $pid outlived KILL"
		}
		catch {exec kill -KILL $pid}
		set killed 1
		set deadline [expr {[clock milliseconds] + $goneMs}]
	    }
	    after 20
	}
	fconfigure $chan -blocking 1
	catch {close $chan}
    }
}

# testgate::readLog --
#	The text of a server's log, or why there is none.
proc ::testgate::readLog {log} {
    if {[catch {open $log} f]} {
	return "(no log: $f)"
    }
    set text [read $f]
    close $f
    return $text
}
