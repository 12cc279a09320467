# all.tcl --
#
#	Runs every test file of the extension in this interpreter (the shell
#	itself, so that the extension resolves the client functions from it)
#	and ends the process with status 1 when any test failed.

package require tcltest 2.5
::tcltest::configure -testdir [file dirname [file normalize [info script]]] \
    -singleproc 1 -tmpdir [file join [pwd] msqltcl-tmp] {*}$argv
file mkdir [::tcltest::temporaryDirectory]
set failed [::tcltest::runAllTests]
if {[namespace exists ::fake]} {
    file delete -force $::fake::dir
}
exit [expr {$failed ? 1 : 0}]
