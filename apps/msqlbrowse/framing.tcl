# framing.tcl: how a text travels on one line, in the pipe between the
# window and its worker process and in the history file alike: a
# backslash, a newline and a CR are written \\, \n and \r, so that any
# value stays on its line and comes back as it was.  The window and the
# worker both load this file, so the two sides of the pipe cannot drift
# apart.
#
# Sourcing this file only defines the procedures; it needs nothing but
# Tcl, for the worker is a plain tclsh.

namespace eval ::msqlbrowse::framing {}

# ::msqlbrowse::framing::escape --
#   Returns a text with the characters that would end its line escaped.
proc ::msqlbrowse::framing::escape {text} {
    return [string map {\\ \\\\ \n \\n \r \\r} $text]
}

# ::msqlbrowse::framing::unescape --
#   Undoes escape.  Returns the text as it was.
proc ::msqlbrowse::framing::unescape {line} {
    return [string map {\\\\ \\ \\n \n \\r \r} $line]
}

# ::msqlbrowse::framing::send --
#   Writes one message, a list of words, as one line to a channel and
#   flushes it.  Returns nothing.
proc ::msqlbrowse::framing::send {chan words} {
    puts $chan [escape $words]
    flush $chan
}

# ::msqlbrowse::framing::receive --
#   Reads one message from a channel.  Returns its length in characters
#   (-1 at the end of the input or when no whole line is there yet) and
#   puts the message, a list of words, in the caller's variable.
proc ::msqlbrowse::framing::receive {chan varName} {
    upvar 1 $varName message
    set n [gets $chan line]
    if {$n >= 0} {
        set message [unescape $line]
    }
    return $n
}
