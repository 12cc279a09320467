# Runs every *.test file of this folder in this interpreter (the browser
# needs the shell's Tk and Msqltcl), and exits non-zero on any failure so
# that CTest sees it.
package require tcltest 2
namespace import ::tcltest::*
configure -testdir [file dirname [file normalize [info script]]] -singleproc 1 {*}$argv

# Under Tk, tcltest ends the process with status 0 after the last file
# unless the run counts as interactive; this script picks the status.
testConstraint interactive 1

set ::allFailed 0
proc ::tcltest::cleanupTestsHook {} {
    variable numTests
    incr ::allFailed $numTests(Failed)
}
# runAllTests also reports a file that failed while being sourced.
if {[runAllTests]} {
    incr ::allFailed
}
# A test file that stopped half-way may have left its server running.
if {[info commands killGate] ne ""} {
    killGate KILL
}
exit [expr {$::allFailed > 0}]
