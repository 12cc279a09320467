# driver.tcl --
#
#	Runs the tcltest files of one suite's folder in the interpreter that
#	runs this script, and ends the process with status 1 when any test
#	failed or any file raised an error while being sourced, 0 otherwise
#	(CTest reads the status). Every Tcl suite of the tree runs through it:
#
#	  quorvWish driver.tcl ?-localframe? SUITE_DIR ?tcltest option value ...?
#
#	e.g. "-file startup.test" or "-match appinit-2.*". The files are
#	sourced at global level, or with -localframe in a procedure frame of
#	their own, for suites whose tests use names such as env for local
#	variables. tcltest's
#	temporary directory and, beside it, the suite's scratch directory
#	lie in a fresh directory that is removed at the end.
#
#	What the suites' files get from it:
#	  ::testsuite::lib	  this folder, for the shared helpers
#	  ::testsuite::scratch	  a private directory for the tests' own files,
#				  with a path short enough for UNIX sockets
#	  ::testsuite::atEnd	  a script to run once after the last file,
#				  even when a file stopped half-way

namespace eval ::testsuite {
    variable lib [file dirname [file normalize [info script]]]
    variable scratch ""
    variable endScripts {}
}

# testsuite::atEnd --
#	Registers a script (once, however often it is given) to run at
#	global level after the last test file.
proc ::testsuite::atEnd {script} {
    variable endScripts
    if {$script ni $endScripts} {
	lappend endScripts $script
    }
}

apply {{argv} {
    set localFrame [expr {[lindex $argv 0] eq "-localframe"}]
    set options [lassign [lrange $argv $localFrame end] suite]
    if {$suite eq "" || ![file isdirectory $suite]} {
	puts stderr "usage: driver.tcl ?-localframe? SUITE_DIR ?tcltest option value ...?"
	exit 2
    }
    set suite [file normalize $suite]
    # The tests point the client library at servers of their own. Until
    # one does, it points nowhere; and the variable must exist before
    # tcltest records the environment, or tcltest reports it as created
    # by the first file that sets it.
    set ::env(MSQL_UNIX_PORT) /nonexistent/msql.sock
    package require tcltest 2.5

    set base [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
    set tmp [file join $base tcltest-[file tail $suite]-[pid]]
    file delete -force $tmp
    file mkdir $tmp/tcltest $tmp/work
    set ::testsuite::scratch $tmp/work
    tcltest::configure -testdir $suite -tmpdir $tmp/tcltest -singleproc 1 \
	-verbose {body error}
    tcltest::configure {*}$options
    # With Tk present and this constraint off, runAllTests ends the
    # process itself with status 0, whatever failed.
    tcltest::testConstraint interactive 1

    # runAllTests counts a file that raised an error while being sourced
    # as failed; an error of its own counts too.  It sources the files
    # in the frame it is called from.
    if {$localFrame} {
	set failed [catch {apply {{} {tcltest::runAllTests}}} result]
    } else {
	set failed [catch {uplevel #0 tcltest::runAllTests} result]
    }
    if {$failed} {
	puts stderr $::errorInfo
    }
    foreach script $::testsuite::endScripts {
	if {[catch {uplevel #0 $script} msg]} {
	    puts stderr "at the end of the run: $msg"
	    set failed 1
	}
    }
    file delete -force $tmp
    exit [expr {$failed || $result ? 1 : 0}]
}} $argv
