# helpers.tcl --
#
#	What the shell's test files share: running a shell as a child
#	process with full control of its environment, working directory
#	and standard input, and building library-directory fixtures.

if {[namespace exists ::qw]} {
    return
}
namespace eval ::qw {
    # Passed through to every child: X access and sanitizer settings.
    variable keepEnv {DISPLAY XAUTHORITY ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS}
    variable counter 0
    variable sourceDir $::env(QW_SOURCE_DIR)
}

# qw::work --
#	Where the fixtures go: the driver's scratch directory, beside
#	tcltest's temporary directory, not in it, since tcltest reports
#	whatever is left there.
# Returns the directory's path; creates it.
proc ::qw::work {} {
    set dir $::testsuite::scratch
    file mkdir $dir
    return $dir
}

# qw::tmp --
#	A fresh directory under the work directory.
# Returns its absolute path; creates it.
proc ::qw::tmp {name} {
    variable counter
    set dir [file join [work] $name-[incr counter]]
    file mkdir $dir
    return [file normalize $dir]
}

# qw::run --
#	Runs a shell as a child process:
#	  qw::run ?-exe path? ?-env {NAME value ...}? ?-cwd dir?
#	          ?-stdin text? ?arg ...?
#	The child's environment holds only keepEnv, HOME (a fresh empty
#	directory) and the -env pairs. -exe defaults to the shell under test.
# Returns a dict: status (exit status), stdout, stderr.
proc ::qw::run {args} {
    variable keepEnv
    variable counter
    set exe $::env(QW_SHELL)
    set cwd [pwd]
    set extra {}
    set stdin {}
    while {[string match -* [lindex $args 0]]} {
	set args [lassign $args option value]
	switch -- $option {
	    -exe {set exe $value}
	    -env {set extra $value}
	    -cwd {set cwd $value}
	    -stdin {set stdin $value}
	    default {return -code error "qw::run: unknown option $option"}
	}
    }
    set envArgs {}
    foreach name $keepEnv {
	if {[info exists ::env($name)]} {
	    lappend envArgs $name=$::env($name)
	}
    }
    lappend envArgs HOME=[tmp home]
    foreach {name value} $extra {
	lappend envArgs $name=$value
    }
    set errFile [file join [work] stderr-[incr counter]]
    set status 0
    if {[catch {
	exec timeout 60 env -i -C $cwd {*}$envArgs $exe {*}$args \
	    << $stdin 2> $errFile
    } out options]} {
	set code [dict get $options -errorcode]
	if {[lindex $code 0] ne "CHILDSTATUS"} {
	    return -options $options $out
	}
	set status [lindex $code 2]
	regsub {\n?child process exited abnormally$} $out {} out
    }
    set f [open $errFile]
    set err [read $f]
    close $f
    file delete $errFile
    return [dict create status $status stdout $out stderr $err]
}

# qw::libDir --
#	Makes root/lib/libquorvTcl.tcl holding quorvInit.tcl and
#	quorvCon.tcl:  qw::libDir root ?-init 0|1? ?-con script|-none?
#	?-real 1? (-real copies the library's own files).
# Returns the directory's path.
proc ::qw::libDir {root args} {
    variable sourceDir
    set opts [dict merge {-init 1 -con "# fixture" -real 0} $args]
    set dir [file join $root lib libquorvTcl.tcl]
    file mkdir $dir
    if {[dict get $opts -real]} {
	foreach f {quorvInit.tcl quorvCon.tcl} {
	    file copy -force [file join $sourceDir lib libquorvTcl.tcl $f] $dir
	}
	return $dir
    }
    if {[dict get $opts -init]} {
	write [file join $dir quorvInit.tcl] "# fixture\n"
    }
    if {[dict get $opts -con] ne "-none"} {
	write [file join $dir quorvCon.tcl] [dict get $opts -con]\n
    }
    return $dir
}

# qw::write --
#	Writes text to the file path.
# Returns path.
proc ::qw::write {path text} {
    set f [open $path w]
    puts -nonewline $f $text
    close $f
    return $path
}

# qw::script --
#	A script file for the child: body runs, then the child exits 0.
# Returns the file's path.
proc ::qw::script {body} {
    variable counter
    set path [file join [work] script-[incr counter].tcl]
    return [write $path "$body\nexit 0\n"]
}

# qw::reportScript --
#	A script that prints, as one dict on standard output, what the
#	start-up left behind.
# Returns the file's path.
proc ::qw::reportScript {} {
    return [script {
	puts [list lib $quorv_library wd [pwd] keepWd [info exists keepWd] \
	    msg [info exists msg] \
	    roots [list $ZELKROOT $MODROOT $INTROOT $HOME]]
    }]
}

# qw::field --
#	One field of the dict a report script printed.
# Returns its value, or "<no report: ...>" when the child printed none.
proc ::qw::field {result name} {
    set out [dict get $result stdout]
    if {[catch {dict get $out $name} value]} {
	return "<no report: [dict get $result status] [dict get $result stderr]>"
    }
    return $value
}

# qw::probeRun --
#	Runs the probe shell with QW_PROBE_LOG set (other qw::run options
#	as they are) and reads what it logged.
# Returns the run's dict with two more keys: calls (the logged calls up
# to Tcl_AppInit's result) and state (interpreter name -> state dict).
proc ::qw::probeRun {args} {
    variable counter
    set log [file join [work] probe-[incr counter].log]
    set envPairs {}
    set rest {}
    while {[llength $args]} {
	set args [lassign $args word]
	if {$word eq "-env"} {
	    set args [lassign $args envPairs]
	} else {
	    lappend rest $word
	}
    }
    set result [run -exe $::env(QW_PROBE) \
	-env [list QW_PROBE_LOG $log {*}$envPairs] {*}$rest]
    set calls {}
    set state {}
    if {[file exists $log]} {
	set f [open $log]
	foreach line [split [string trimright [read $f] \n] \n] {
	    if {[regexp {^state (\S+) (.*)$} $line -> name values]} {
		dict set state $name $values
	    } elseif {![dict exists $result appInit]} {
		lappend calls $line
		if {[regexp {^Tcl_AppInit -> (-?\d+)$} $line -> code]} {
		    dict set result appInit $code
		}
	    }
	}
	close $f
	file delete $log
    }
    dict set result calls $calls
    dict set result state $state
    return $result
}
