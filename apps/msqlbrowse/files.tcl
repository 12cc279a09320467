# files.tcl: the one way the browser replaces a file it writes (a CSV
# export, the query history): whole or not at all.
#
# Sourcing this file only defines the procedures.

namespace eval ::msqlbrowse::files {
    variable tmpSerial 0        ;# makes each temp file name unique in this process
}

# ::msqlbrowse::files::replace --
#   Replaces the file path with text, in UTF-8, through a temp file in the
#   same directory renamed into place, so that no reader ever sees half a
#   file and a failed write leaves the old one as it was.  A symbolic link
#   at the end of path is followed: the linked file is replaced and the
#   link stays.  Returns nothing; a failure raises an error whose message
#   is the reason alone (the system's words) and leaves no temp file.
proc ::msqlbrowse::files::replace {path text} {
    variable tmpSerial
    set target [followLinks $path]
    set dir [file dirname $target]
    set tmp ""
    set chan ""
    set failed [catch {
        if {[file isdirectory $target]} {
            # A rename onto a directory would move the file into it.
            throw {POSIX EISDIR {is a directory}} "is a directory"
        }
        # EXCL: never write into a file someone else has just made.
        for {set try 0} {$chan eq ""} {incr try} {
            set tmp [file join $dir ".[file tail $target].[pid].[incr tmpSerial].tmp"]
            if {[catch {open $tmp {WRONLY CREAT EXCL}} chan opts]} {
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
        if {[file exists $target]} {
            # The new file replaces the old one: it keeps the old one's mode.
            catch {file attributes $tmp -permissions [file attributes $target -permissions]}
        }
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

# ::msqlbrowse::files::followLinks --
#   Returns the file a path names once symbolic links at its end are
#   followed.  A path that is no link is returned as it is.
proc ::msqlbrowse::files::followLinks {path} {
    # Bounded, like the system's own resolution, against a loop of links.
    for {set n 0} {$n < 40} {incr n} {
        if {[catch {file type $path} type] || $type ne "link"} {
            break
        }
        set to [file readlink $path]
        if {[file pathtype $to] ne "absolute"} {
            set to [file join [file dirname $path] $to]
        }
        set path $to
    }
    return $path
}
