# all.tcl --
#
#	Runs every test file of the extension in this interpreter (the shell
#	itself, so that the extension resolves the client functions from it)
#	and ends the process with status 1 when any test failed.

# The tests point the client library here and there; the variable must
# exist before tcltest looks, or it counts it as litter.
set env(MSQL_UNIX_PORT) /nonexistent/msql.sock
package require tcltest 2.5
::tcltest::configure -testdir [file dirname [file normalize [info script]]] \
    -singleproc 1 -tmpdir [file join [pwd] msqltcl-tmp] {*}$argv
file mkdir [::tcltest::temporaryDirectory]
# With Tk present and this constraint off, tcltest ends the process itself
# at the end of the run, with status 0 whatever failed.
::tcltest::testConstraint interactive 1
set failed [::tcltest::runAllTests]
if {[namespace exists ::fake]} {
    file delete -force $::fake::dir
}
exit [expr {$failed ? 1 : 0}]
