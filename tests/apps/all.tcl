# Runs every *.test file of this folder in this interpreter (the browser
# needs the shell's Tk and Msqltcl), and exits non-zero on any failure so
# that CTest sees it.
package require tcltest 2
namespace import ::tcltest::*
configure -testdir [file dirname [file normalize [info script]]] -singleproc 1 {*}$argv

set ::allFailed 0
proc ::tcltest::cleanupTestsHook {} {
    variable numTests
    incr ::allFailed $numTests(Failed)
}
# runAllTests also reports a file that failed while being sourced.
if {[runAllTests]} {
    incr ::allFailed
}
exit [expr {$::allFailed > 0}]
