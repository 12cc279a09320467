# quorvCon.tcl --
#
#	Sourced by the shell's start-up script once the library directory
#	is known (quorv_library). It decides where the extensions go and
#	makes the Tcl extension for mSQL findable.
#
#	QUORV_SLAVE (environment): when true, a slave interpreter named
#	"slave" is made and the shell initialises TclX, TkX and Quorv there
#	instead of in the master interpreter.
#
#	It ends with an empty result in both interpreters: the shell shows
#	the master's result when its set-up fails, and the slave's only
#	when the master's is empty.

source [file join $quorv_library quorvInit.tcl]

apply {{} {
    global auto_path quorv_library

    # The extension lies beside this library when installed
    # (PREFIX/lib/msqltcl) and beside the executable in a build tree.
    foreach dir [list \
	    [file join [file dirname $quorv_library] msqltcl] \
	    [file join [file dirname [info nameofexecutable]] msqltcl]] {
	if {$dir ni $auto_path} {
	    lappend auto_path $dir
	}
    }

    if {[::quorv::setting QUORV_SLAVE]} {
	if {![interp exists slave]} {
	    interp create slave
	}
	interp eval slave [list set auto_path $auto_path]
	interp eval slave {}
    }
}}

return
