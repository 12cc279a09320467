# demo.tcl --
#
#	A small window to see that the shell runs: it shows what the
#	start-up found and closes itself after a few seconds.
#	Run: MODROOT=$PWD build/quorvWish demo.tcl

wm title . "quorvWish"
label .title -text "quorvWish is running" -font {Helvetica 16 bold}
label .lib -text "Tcl library: $quorv_library"
label .ver -text "Tcl [info patchlevel], Tk $tk_patchLevel"
button .quit -text "Quit" -command {exit 0}
pack .title .lib .ver .quit -padx 16 -pady 6

after 3000 {exit 0}
