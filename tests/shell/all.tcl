# all.tcl --
#
#	Runs the tcltest files of this folder in the interpreter that runs
#	this script, and ends the process with status 1 when any test
#	failed or any file raised an error, 0 otherwise (CTest reads the
#	status). Arguments are tcltest options, e.g. "-file startup.test"
#	or "-match appinit-2.*". tcltest's temporary directory and a work
#	directory beside it for the tests' own files lie in a fresh
#	directory that is removed at the end.
#
#	Other suites use it as it stands: copy it into their folder.

package require tcltest 2.5

apply {{argv} {
    set here [file dirname [file normalize [info script]]]
    set base [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
    set tmp [file join $base tcltest-[file tail $here]-[pid]]
    file delete -force $tmp
    file mkdir $tmp/tcltest
    tcltest::configure -testdir $here -tmpdir $tmp/tcltest -singleproc 1 \
	-verbose {body error}
    tcltest::configure {*}$argv
    # With Tk present and this constraint off, runAllTests ends the
    # process itself with status 0, whatever failed.
    tcltest::testConstraint interactive 1

    set failed [catch {tcltest::runAllTests} result]
    if {$failed} {
	puts stderr $::errorInfo
    }
    file delete -force $tmp
    exit [expr {$failed || $result ? 1 : 0}]
}} $argv
