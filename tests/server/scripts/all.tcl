# all.tcl --
#
#	Runs the server's script tests in the shell itself and ends the
#	process with status 1 when any failed.

# The tests point the client library at their own servers; the variable
# must exist before tcltest looks, or it counts it as litter.
set env(MSQL_UNIX_PORT) /nonexistent/msql.sock
package require tcltest 2.5
::tcltest::configure -testdir [file dirname [file normalize [info script]]] \
    -singleproc 1 -tmpdir [file join [pwd] gate-script-tmp] {*}$argv
file mkdir [::tcltest::temporaryDirectory]
# With Tk present and this constraint off, tcltest ends the process itself.
::tcltest::testConstraint interactive 1
set failed [::tcltest::runAllTests]
exit [expr {$failed ? 1 : 0}]
