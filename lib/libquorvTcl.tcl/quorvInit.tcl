# quorvInit.tcl --
#
#	Helpers of the extension's Tcl library, for quorvCon.tcl and for
#	the application scripts that run after it.

namespace eval ::quorv {}

# ::quorv::setting --
#	Reads the boolean setting name from the environment.
# Returns 1 or 0: an absent or empty variable is false. A value that is
# no boolean raises an error naming the variable, rather than being
# taken for either.
proc ::quorv::setting {name} {
    global env
    if {![info exists env($name)] || $env($name) eq ""} {
	return 0
    }
    if {![string is boolean -strict $env($name)]} {
	return -code error "$name must be a boolean value, not \"$env($name)\""
    }
    return [string is true -strict $env($name)]
}
