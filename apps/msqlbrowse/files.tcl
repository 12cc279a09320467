# files.tcl: how the browser's texts leave it.  The one way it replaces
# a file it writes (a CSV export, the query history, the layout): whole
# or not at all, never through a symbolic link, and only in a folder no
# one else can change.  And the one framing of a text on a line, for
# the pipe between the window and its worker process and for the
# history file alike: a backslash, a newline and a CR are written \\,
# \n and \r, so that any value stays on its line and comes back as it
# was.  The window and the worker both load this file, so the two sides
# of the pipe cannot drift apart.
#
# Sourcing this file only defines the procedures; it needs nothing but
# Tcl, for the worker is a plain tclsh.

namespace eval ::msqlbrowse::files {
    variable tmpSerial 0        ;# makes each temp file name unique in this process
    variable uid ""             ;# the user's id, once asked
}

# ::msqlbrowse::files::replace --
#   Replaces the file path with text, in UTF-8, through a temp file in the
#   same directory renamed into place, so that no reader ever sees half a
#   file and a failed write leaves the old one as it was.  A symbolic link
#   at path is refused, not followed: a link planted there would send the
#   text elsewhere.  So is a folder that another user can write or that
#   the user doesn't own (see checkFolder); links on the way to the folder
#   are followed, so a linked folder of the user's own works.  The new
#   file gets mode when one is given, else the old file's mode (or the
#   usual one for a new file).  A file that another program writes is
#   made by the command prefix fill, called with the temp file's path
#   (text is then ""); it may overwrite that file but must not remove
#   it.  Returns nothing; a failure raises an error whose message is the
#   reason alone and leaves no temp file.
proc ::msqlbrowse::files::replace {path text {mode ""} {fill ""}} {
    variable tmpSerial
    set tmp ""
    set chan ""
    set failed [catch {
        if {[isLink $path]} {
            throw {MSQLBROWSE LINK} "is a symbolic link, which is not followed"
        }
        set dir [file normalize [file dirname $path]]
        set target [file join $dir [file tail $path]]
        if {[file isdirectory $target]} {
            # A rename onto a directory would move the file into it.
            throw {POSIX EISDIR {is a directory}} "is a directory"
        }
        if {[file isdirectory $dir]} {
            checkFolder $dir
        }
        set perms [expr {$mode eq "" ? 0666 : 0600}]
        # EXCL: never write into a file someone else has just made,
        # nor through a link.
        for {set try 0} {$chan eq ""} {incr try} {
            set tmp [file join $dir ".[file tail $target].[pid].[incr tmpSerial].tmp"]
            if {[catch {open $tmp {WRONLY CREAT EXCL} $perms} chan opts]} {
                set chan ""
                if {[lindex [dict get $opts -errorcode] 1] ne "EEXIST" || $try >= 20} {
                    set tmp ""
                    throw [dict get $opts -errorcode] $chan
                }
            }
        }
        fconfigure $chan -encoding utf-8 -translation lf
        puts -nonewline $chan $text
        # close reports what a full disk kept from being written.
        set c $chan
        set chan ""
        close $c
        if {$fill ne ""} {
            {*}$fill $tmp
        }
        if {$mode ne ""} {
            file attributes $tmp -permissions $mode
        } elseif {[file exists $target]} {
            # The new file replaces the old one: it keeps the old one's mode.
            catch {file attributes $tmp -permissions [file attributes $target -permissions]}
        }
        # rename replaces whatever is at the target, a link too, and
        # never writes through it.
        file rename -force -- $tmp $target
    } msg opts]
    if {!$failed} {
        return
    }
    if {$chan ne ""} {
        catch {close $chan}
    }
    if {$tmp ne ""} {
        catch {file delete -- $tmp}
    }
    set code [dict get $opts -errorcode]
    if {[lindex $code 0] eq "POSIX"} {
        # The system's reason alone: Tcl's own message names the temp file.
        set msg [lindex $code 2]
    }
    return -code error -errorcode $code $msg
}

# ::msqlbrowse::files::checkFolder --
#   Checks that a folder (links resolved) is one only the user can
#   change: the user's own, and writable by neither its group nor
#   others.  In any other, someone else could swap the file or the temp
#   file between the browser's steps.  Returns nothing; raises an error
#   {MSQLBROWSE FOLDER} that says what is wrong.
proc ::msqlbrowse::files::checkFolder {dir} {
    file stat $dir st
    if {$st(uid) != [uid]} {
        throw {MSQLBROWSE FOLDER} "the folder \"$dir\" belongs to another user"
    }
    if {$st(mode) & 0022} {
        throw {MSQLBROWSE FOLDER} "the folder \"$dir\" can be written by other users"
    }
}

# ::msqlbrowse::files::uid --
#   Returns the user's numeric id.
proc ::msqlbrowse::files::uid {} {
    variable uid
    if {$uid eq ""} {
        if {[llength [info commands ::id]]} {
            set uid [::id userid]
        } else {
            set uid [exec id -u]
        }
    }
    return $uid
}

# ::msqlbrowse::files::isLink --
#   Returns 1 when path is a symbolic link (whatever it points to).
proc ::msqlbrowse::files::isLink {path} {
    return [expr {![catch {file type $path} type] && $type eq "link"}]
}

# ::msqlbrowse::files::tighten --
#   Takes group and other permissions away from a file or folder of the
#   user's own that has them, leaving the user's own bits.  A link, or
#   anything of another user's, is left alone.  Returns nothing.
proc ::msqlbrowse::files::tighten {path} {
    if {[isLink $path] || [catch {file stat $path st}]} {
        return
    }
    if {$st(uid) == [uid] && ($st(mode) & 0077)} {
        file attributes $path -permissions [format %#o [expr {$st(mode) & 0700}]]
    }
}

# ::msqlbrowse::files::configPath --
#   Returns the path of one of the browser's own files: msqlbrowse/NAME
#   under XDG_CONFIG_HOME when that is an absolute path, else under
#   ~/.config.
proc ::msqlbrowse::files::configPath {name} {
    global env
    if {[info exists env(XDG_CONFIG_HOME)]
        && [file pathtype $env(XDG_CONFIG_HOME)] eq "absolute"} {
        set base $env(XDG_CONFIG_HOME)
    } elseif {[info exists env(HOME)] && $env(HOME) ne ""} {
        set base [file join $env(HOME) .config]
    } else {
        set base [file join [file normalize ~] .config]
    }
    return [file join $base msqlbrowse $name]
}

# ::msqlbrowse::files::savePrivate --
#   Replaces one of the browser's own files (see configPath) with text:
#   its folder is made if need be and kept to mode 0700, the file 0600,
#   for they may hold what others must not read.  Returns nothing;
#   raises an error as replace does.
proc ::msqlbrowse::files::savePrivate {path text} {
    file mkdir [file dirname $path]
    tighten [file dirname $path]
    replace $path $text 0600
}

# ---------------------------------------------------------------------------
# Framing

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
