# fixture.tcl --
#
#	Helpers shared by the extension's test files: a scripted fake server
#	started as a child process, and builders for the protocol's replies so
#	that a test states rows and field descriptions, not bytes.
#
#	Environment (set by the CTest registration):
#	  FAKEMSQLD	path of the fakemsqld executable
#	  MSQLTCL_DIR	build directory holding libmsqltcl.so and pkgIndex.tcl
#	  QUORVWISH	path of the shell, for tests that need a fresh process

package require tcltest 2.5
namespace import -force ::tcltest::*

package require Msqltcl

namespace eval ::fake {
    variable chan ""
    variable log ""
    # Every test file sources this again; counting on keeps each file's
    # socket paths apart from those of a server an earlier file killed.
    variable seq
    if {![info exists seq]} {
	set seq 0
    }
    # Where the client library looked before the tests moved it.
    variable unixPort [expr {[info exists ::env(MSQL_UNIX_PORT)]
	    ? $::env(MSQL_UNIX_PORT) : "/tmp/msql.sock"}]
    # The value that stands for NULL in the row lists given to the builders.
    variable NULL "\x00NULL\x00"
    # Socket paths must stay short: the driver's scratch directory is,
    # and goes at the end of the run.
    variable dir [file join $::testsuite::scratch fake]
    file mkdir $dir
}

# Every test starts with an empty ::out and ends with no fake server and
# no handle left behind, even when it failed half-way.
rename test {}
proc test {name description args} {
    dict set args -setup "unset -nocomplain ::out\n[expr {
	[dict exists $args -setup] ? [dict get $args -setup] : ""}]"
    dict set args -cleanup "[expr {
	[dict exists $args -cleanup] ? [dict get $args -cleanup] : ""
    }]\n::fake::abandon"
    uplevel 1 [list ::tcltest::test $name $description {*}$args]
}

# ::fake::abandon --
#	Ends a fake server that a failed test left running (by its process
#	id: it is our child) and closes every handle.
proc ::fake::abandon {} {
    variable chan
    variable unixPort
    catch {msqlclose}
    set ::env(MSQL_UNIX_PORT) $unixPort
    if {$chan ne ""} {
	catch {exec kill {*}[pid $chan]}
	catch {close $chan}
	set chan ""
    }
}

# ::fake::escape --
#	Writes a text as the argument of a script step: the UTF-8 bytes, with
#	everything but printable ASCII (and the backslash) as \xHH.  With
#	bytes set, the text is taken as bytes already (one character a byte),
#	so that a test can send what no UTF-8 text encodes.
proc ::fake::escape {text {bytes 0}} {
    set out ""
    if {!$bytes} {
	set text [encoding convertto utf-8 $text]
    }
    foreach byte [split $text ""] {
	scan $byte %c code
	if {$code >= 0x20 && $code < 0x7f && $byte ne "\\"} {
	    append out $byte
	} else {
	    append out [format {\x%02x} $code]
	}
    }
    return $out
}

# ::fake::record --
#	The data record of one row: each value as its byte length, ':' and
#	the bytes; NULL as -2 and ':'.  With bytes set, the values are bytes
#	already (see escape).
proc ::fake::record {values {bytes 0}} {
    variable NULL
    set out ""
    foreach v $values {
	if {$v eq $NULL} {
	    append out -2:
	} else {
	    # Not through expr, which would read 007 or 1e3 as a number
	    # and measure its own text of it.
	    set b [if {$bytes} {set v} else {encoding convertto utf-8 $v}]
	    append out [string length $b]: $v
	}
    }
    return $out
}

# ::fake::stream --
#	Script steps for a record stream of the given rows and its end marker.
proc ::fake::stream {rows {bytes 0}} {
    set steps {}
    foreach row $rows {
	lappend steps "send [escape [record $row $bytes] $bytes]"
    }
    lappend steps {send -100:\n}
    return [join $steps \n]
}

# ::fake::result --
#	Script steps answering a query with a result: the header with the
#	number of fields, the rows, then one field description per field.
#	Each field is {table name type length notNull primaryKey}.
proc ::fake::result {fields rows {bytes 0}} {
    return "send 1:[llength $fields]\n[stream $rows $bytes]\n[stream $fields $bytes]"
}

# ::fake::together --
#	Script step sending the packets of the given payloads in one write,
#	so that a client reading ahead takes them in one read.
proc ::fake::together {payloads} {
    set hex ""
    foreach p $payloads {
	set bytes [encoding convertto utf-8 $p]
	set n [string length $bytes]
	foreach shift {0 8 16 24} {
	    append hex [format "%02x " [expr {($n >> $shift) & 0xff}]]
	}
	foreach byte [split $bytes ""] {
	    scan $byte %c code
	    append hex [format "%02x " $code]
	}
    }
    return "sendraw $hex"
}

# ::fake::resultPayloads --
#	The payloads of ::fake::result's packets, in order.
proc ::fake::resultPayloads {fields rows} {
    set out [list "1:[llength $fields]\n"]
    foreach list [list $rows $fields] {
	foreach r $list {
	    lappend out [record $r]
	}
	lappend out "-100:\n"
    }
    return $out
}

# ::fake::query --
#	Script step expecting the query request for the text q.
proc ::fake::query {q} {
    return "expect [escape 3:$q\n]"
}

# ::fake::start --
#	Starts fakemsqld with the script on a UNIX socket in the temp dir
#	(or, with -tcp, on an ephemeral loopback port), and points the
#	client library at it.
# Returns the socket path or the port.
proc ::fake::start {script args} {
    variable chan
    variable log
    variable seq
    variable dir
    global env
    incr seq
    set file [file join $dir script$seq]
    set log [file join $dir log$seq]
    set f [open $file w]
    puts $f $script
    close $f
    set where [list --unix [file join $dir sock$seq]]
    if {"-tcp" in $args} {
	set where [list --tcp 0]
    }
    set chan [open |[list $env(FAKEMSQLD) {*}$where --script $file \
	    --log $log --timeout 10 2>@1] r]
    if {[gets $chan line] < 0 || ![regexp {^ready (unix|tcp) (.*)$} $line \
	    -> kind addr]} {
	error "fakemsqld did not start: $line"
    }
    if {$kind eq "unix"} {
	set env(MSQL_UNIX_PORT) $addr
    } else {
	set env(MSQL_TCP_PORT) $addr
    }
    return $addr
}

# ::fake::finish --
#	Waits for the fake server to end.
# Returns "" when every step of its script matched, else its reason.
proc ::fake::finish {} {
    variable chan
    if {$chan eq ""} {
	return "no fake server running"
    }
    set out [read $chan]
    set status [catch {close $chan} msg]
    set chan ""
    if {$status} {
	return [string trim "$out $msg"]
    }
    return ""
}

# ::fake::session --
#	Script of one connection: accept, the set-up exchange, the given
#	steps, then the quit request and the client's close.
proc ::fake::session {steps} {
    return "accept\ngreet\n$steps\nexpect 1:\\n\nexpecteof"
}

# ::fake::errorOf --
#	Runs a script and gives back how it failed.
# Returns {message errorCode}, or {"" ok} when it did not fail.
proc ::fake::errorOf {script} {
    if {[catch {uplevel 1 $script} msg opts]} {
	return [list $msg [dict get $opts -errorcode]]
    }
    return [list "" ok]
}

# ::fake::openFds --
#	The number of descriptors the process has open.
proc ::fake::openFds {} {
    return [llength [glob -nocomplain -directory /proc/[pid]/fd *]]
}

# ::fake::status --
#	The global status array as a flat, ordered list.
proc ::fake::status {} {
    global msqlstatus
    return [list $msqlstatus(code) $msqlstatus(message) $msqlstatus(command)]
}
