# history.tcl: the queries run, kept across runs in the user's
# configuration directory, and recalled one by one like a shell's Up and
# Down keys.
#
# The file holds one query a line, oldest first, in UTF-8; a newline, a
# CR and a backslash of the query are written as \n, \r and \\, so that
# any text comes back as it was.  Every change is saved at once through
# a temp file renamed into place.  Several browsers may share the file:
# each one reads it again before it saves, and keeps what the others
# added.
#
# Sourcing this file only defines the procedures.

source [file join [file dirname [info script]] files.tcl]

namespace eval ::msqlbrowse::history {
    variable limit 500          ;# at most this many entries are kept
    variable items {}           ;# the entries, oldest first
    variable unsaved {}         ;# entries added here that no save has written yet
    variable cursor ""          ;# index of the entry recalled, "" past the end
    variable draft ""           ;# the editor's text when the recall began
}

# ::msqlbrowse::history::path --
#   Returns the path of the history file: msqlbrowse/history under
#   XDG_CONFIG_HOME when that is an absolute path, else under ~/.config.
proc ::msqlbrowse::history::path {} {
    return [::msqlbrowse::files::configPath history]
}

# ::msqlbrowse::history::load --
#   Replaces the history in memory with the file's; no file is an empty
#   history.  Returns the number of entries; raises an error naming the
#   path when the file is there but cannot be read.
proc ::msqlbrowse::history::load {} {
    variable items
    variable unsaved
    set file [path]
    # A history written by an older browser may be readable by all.
    ::msqlbrowse::files::tighten [file dirname $file]
    ::msqlbrowse::files::tighten $file
    set items [ReadFile $file]
    set unsaved {}
    reset
    return [llength $items]
}

# ::msqlbrowse::history::ReadFile --
#   Reads a history file into a list of entries, oldest first, without
#   repeats (a later copy wins) and at most limit of them.  Returns the
#   list, empty for a missing file; raises an error naming the file
#   when it cannot be read.
proc ::msqlbrowse::history::ReadFile {file} {
    if {[::msqlbrowse::files::isLink $file]} {
        # A link planted there would make some other file the history,
        # and the next save would rewrite it.
        return -code error -errorcode {MSQLBROWSE LINK} \
            "cannot read the history \"$file\": it is a symbolic link, which is not followed"
    }
    if {![file exists $file]} {
        return {}
    }
    if {[catch {
        set chan [open $file r]
        try {
            fconfigure $chan -encoding utf-8 -translation lf
            set data [read $chan]
        } finally {
            close $chan
        }
    } msg opts]} {
        set code [dict get $opts -errorcode]
        if {[lindex $code 0] eq "POSIX"} {
            set msg [lindex $code 2]
        }
        return -code error -errorcode $code "cannot read the history \"$file\": $msg"
    }
    set list {}
    foreach line [split $data \n] {
        set query [::msqlbrowse::framing::unescape $line]
        if {[string trim $query] ne ""} {
            lappend list $query
        }
    }
    return [Trim [Unique $list]]
}

# ::msqlbrowse::history::Unique --
#   Returns a list of entries with only the last copy of each kept.
proc ::msqlbrowse::history::Unique {list} {
    set seen [dict create]
    set out {}
    foreach query [lreverse $list] {
        if {![dict exists $seen $query]} {
            dict set seen $query 1
            lappend out $query
        }
    }
    return [lreverse $out]
}

# ::msqlbrowse::history::Trim --
#   Returns a list of entries without the oldest beyond limit.
proc ::msqlbrowse::history::Trim {list} {
    variable limit
    if {[llength $list] <= $limit} {
        return $list
    }
    if {$limit < 1} {
        return {}
    }
    return [lrange $list end-[expr {$limit - 1}] end]
}

# ::msqlbrowse::history::add --
#   Adds a query (without its leading and trailing blanks) as the newest
#   entry, moving it there when it is already in the history, and saves
#   the history, taking in first what other browsers saved meanwhile.  An
#   empty query is ignored.  Returns "" when saved (or nothing to do), or
#   the reason the file could not be written; the entry stays in memory
#   either way, and the next save writes it.
proc ::msqlbrowse::history::add {query} {
    variable items
    variable unsaved
    reset
    set query [string trim $query]
    if {$query eq ""} {
        return ""
    }
    set file [path]
    if {[catch {ReadFile $file} saved]} {
        # A file that cannot be read is not overwritten: what it holds
        # would be lost.
        set items [Trim [Unique [linsert $items end $query]]]
        set unsaved [Trim [Unique [linsert $unsaved end $query]]]
        return $saved
    }
    # The file's entries, then what this browser has not saved yet, then
    # the new one: another window's additions stay, and a clear made by
    # another window holds for what this one had saved before.
    set items [Trim [Unique [concat $saved $unsaved [list $query]]]]
    set unsaved [Trim [Unique [linsert $unsaved end $query]]]
    return [Save]
}

# ::msqlbrowse::history::entries --
#   Returns the entries, oldest first.
proc ::msqlbrowse::history::entries {} {
    variable items
    return $items
}

# ::msqlbrowse::history::clear --
#   Empties the history and its file.  Returns "" when the file was
#   emptied, or the reason it could not be.
proc ::msqlbrowse::history::clear {} {
    variable items
    variable unsaved
    set items {}
    set unsaved {}
    reset
    return [Save]
}

# ::msqlbrowse::history::Save --
#   Writes the entries to the history file, creating its directory (mode
#   0700, the file 0600), via a temp file renamed into place so that no
#   reader ever sees half a file.
#   Returns "" on success, else a message naming the file and the reason.
proc ::msqlbrowse::history::Save {} {
    variable items
    variable unsaved
    set file [path]
    set text ""
    foreach query $items {
        append text [::msqlbrowse::framing::escape $query] \n
    }
    if {[catch {
        # Queries may hold passwords: the history is the user's alone.
        ::msqlbrowse::files::savePrivate $file $text
    } msg opts]} {
        set code [dict get $opts -errorcode]
        if {[lindex $code 0] eq "POSIX"} {
            set msg [lindex $code 2]
        }
        return "cannot save the history \"$file\": $msg"
    }
    set unsaved {}
    return ""
}


# ::msqlbrowse::history::older --
#   Steps the recall one entry back, the newest coming first, and stays on
#   the oldest.  current is the editor's text, kept when the recall
#   begins so that newer can give it back.  Returns the entry recalled,
#   or current when the history is empty.
proc ::msqlbrowse::history::older {current} {
    variable items
    variable cursor
    variable draft
    if {[llength $items] == 0} {
        return $current
    }
    if {$cursor eq ""} {
        set draft $current
        set cursor [llength $items]
    }
    if {$cursor > 0} {
        incr cursor -1
    }
    return [lindex $items $cursor]
}

# ::msqlbrowse::history::newer --
#   Steps the recall one entry forward; past the newest it ends and gives
#   back the text the editor held when it began.  Returns that text or
#   the entry recalled; current when no recall is under way.
proc ::msqlbrowse::history::newer {current} {
    variable items
    variable cursor
    variable draft
    if {$cursor eq ""} {
        return $current
    }
    incr cursor
    if {$cursor >= [llength $items]} {
        set text $draft
        reset
        return $text
    }
    return [lindex $items $cursor]
}

# ::msqlbrowse::history::reset --
#   Ends the recall: the next older starts again from the newest.
#   Returns nothing.
proc ::msqlbrowse::history::reset {} {
    variable cursor
    variable draft
    set cursor ""
    set draft ""
    return
}
