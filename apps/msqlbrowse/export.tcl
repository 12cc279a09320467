# export.tcl: a result as CSV (to a file) or as tab-separated text (for
# the clipboard), and CSV read back into records.
#
# A result is its column names, its rows (lists of strings) and the NULL
# marker: a value equal to the marker is NULL.  The CSV keeps NULL and
# the empty text apart: NULL is written as the chosen NULL text (by
# default nothing, an empty unquoted field), an empty text as "".
#
# Sourcing this file only defines the procedures.

package require csv
source [file join [file dirname [info script]] files.tcl]

namespace eval ::msqlbrowse::export {
    # 1: a text that a spreadsheet would take for a formula is written
    # with a ' in front (see Guarded).
    variable guardFormulas 1
}

# ::msqlbrowse::export::csvText --
#   Formats a result as CSV: a line of the names, then one line per row,
#   each ended by a newline.  A field with a comma, a double quote, CR or
#   LF is quoted (a newline stays inside the quoted field, so the record
#   spans lines); NULL is written as nullText, quoted when it needs it.
#   With guardFormulas set, names and values that a spreadsheet would
#   take for formulas get a ' in front (see Guarded).  Returns the text.
proc ::msqlbrowse::export::csvText {names rows marker {nullText ""}} {
    if {$nullText eq ""} {
        set nullField ""
    } else {
        set nullField [csv::join [list $nullText]]
    }
    # The names are never NULL, whatever they look like.
    set out [Record $names 0 "" ""]\n
    foreach row $rows {
        append out [Record $row 1 $marker $nullField] \n
    }
    return $out
}

# ::msqlbrowse::export::Record --
#   Formats one list of values as a CSV line (without its newline).  When
#   hasMarker is set, a value equal to marker is written as nullField, the
#   NULL text already in its CSV form.  Returns the line.
proc ::msqlbrowse::export::Record {values hasMarker marker nullField} {
    variable guardFormulas
    if {$guardFormulas} {
        set values [lmap v $values {
            if {$hasMarker && $v eq $marker} {
                set v
            } else {
                Guarded $v
            }
        }]
    }
    # csv::join writes an empty value as an empty unquoted field, which is
    # what NULL looks like here; only rows with an empty text or a NULL
    # need the fields one by one.
    if {"" ni $values && !($hasMarker && $marker in $values)} {
        return [csv::join $values]
    }
    set fields {}
    foreach v $values {
        if {$hasMarker && $v eq $marker} {
            lappend fields $nullField
        } elseif {$v eq ""} {
            lappend fields {""}
        } else {
            lappend fields [csv::join [list $v]]
        }
    }
    return [join $fields ,]
}

# ::msqlbrowse::export::Guarded --
#   Returns a value as a CSV file should hold it when formulas are
#   guarded: a text starting with =, +, -, @, a tab or a CR, which a
#   spreadsheet would evaluate, gets a ' in front, which makes it text
#   there; a number such as -5 or -1.5e3 stays as it is.
proc ::msqlbrowse::export::Guarded {v} {
    if {$v eq "" || [string first [string index $v 0] "=+-@\t\r"] < 0
        || [regexp {^[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?$} $v]} {
        return $v
    }
    return '$v
}

# ::msqlbrowse::export::writeCsv --
#   Writes a result as CSV (see csvText) to the file path, in UTF-8.  The
#   text goes to a temp file beside it first and is renamed into place,
#   so that a failed write leaves the old file, if any, as it was.
#   Returns the number of rows written; a failure raises an error that
#   names the path and the reason, and leaves no temp file behind.
proc ::msqlbrowse::export::writeCsv {path names rows marker {nullText ""}} {
    if {[catch {::msqlbrowse::files::replace $path [csvText $names $rows $marker $nullText]} msg opts]} {
        return -code error -errorcode [dict get $opts -errorcode] "cannot write \"$path\": $msg"
    }
    return [llength $rows]
}

# ::msqlbrowse::export::tsvText --
#   Formats rows as the text put on the clipboard: fields separated by a
#   tab, rows by a newline, no heading and no quoting, NULL as nullText.
#   A single cell gives just its value.  Returns the text.
proc ::msqlbrowse::export::tsvText {rows marker {nullText ""}} {
    set lines {}
    foreach row $rows {
        if {$marker in $row} {
            # Not expr, which would make 1e3 1000.0 and 0x10 16.
            set row [lmap v $row {if {$v eq $marker} {set nullText} else {set v}}]
        }
        lappend lines [join $row \t]
    }
    return [join $lines \n]
}

# ::msqlbrowse::export::readCsv --
#   Parses CSV text into records.  A quoted field may hold newlines, so a
#   record may span lines; a record may end in CRLF as well as LF.  An
#   empty unquoted field is returned as nullMarker, a quoted empty one
#   ("") as the empty text.  Returns a list of records, each a list of
#   fields; raises an error when the text ends inside a quoted field.
proc ::msqlbrowse::export::readCsv {text {nullMarker ""}} {
    if {$text eq ""} {
        return {}
    }
    # The last newline ends the last record; it starts none.
    if {[string index $text end] eq "\n"} {
        set text [string range $text 0 end-1]
    }
    set records {}
    set record ""
    set open 0                  ;# 1 while a quoted field goes on past a line
    set lineNo 0
    set first 0
    # A text of one newline is one record, of one empty field.
    set lines [expr {$text eq "" ? [list ""] : [split $text \n]}]
    foreach line $lines {
        incr lineNo
        if {$open} {
            append record \n $line
        } else {
            set record $line
            set first $lineNo
        }
        # An odd number of quotes on a line opens or closes a quoted field.
        if {![csv::iscomplete $line]} {
            set open [expr {!$open}]
        }
        if {$open} {
            continue
        }
        if {[string index $record end] eq "\r"} {
            set record [string range $record 0 end-1]
        }
        lappend records [Fields $record $nullMarker]
    }
    if {$open} {
        return -code error "CSV text ends inside a quoted field (record from line $first)"
    }
    return $records
}

# ::msqlbrowse::export::Fields --
#   Splits one complete CSV record into its fields, an empty unquoted
#   field becoming nullMarker.  Returns the list of fields.
proc ::msqlbrowse::export::Fields {record nullMarker} {
    # csv's parser marks its tokens with NUL; a NUL of the data stands in
    # as a character the record does not hold while it runs.
    set stand ""
    if {[string first \0 $record] >= 0} {
        for {set c 0xE000} {$c <= 0xF8FF} {incr c} {
            if {[string first [format %c $c] $record] < 0} {
                set stand [format %c $c]
                break
            }
        }
        set record [string map [list \0 $stand] $record]
    }
    # The alternate syntax reads "" as the empty text, and "" inside a
    # quoted field as one quote, which is how csv::join writes them; the
    # standard one reads a lone "" as a quote.
    set values [csv::split -alternate $record]
    if {$stand ne ""} {
        set values [lmap v $values {string map [list $stand \0] $v}]
    }
    # Both an empty unquoted field and "" come back empty; the raw record
    # tells them apart.  A quoted field is one or more "..." tokens.
    set empty {}
    set cur 1
    foreach tok [regexp -all -inline {,|[^,"]+|"[^"]*"} $record] {
        if {$tok eq ","} {
            lappend empty $cur
            set cur 1
        } else {
            set cur 0
        }
    }
    lappend empty $cur
    if {[llength $empty] != [llength $values]} {
        # Not CSV as written here: the fields stay as the parser read them.
        return $values
    }
    # Not expr: it would give a number such as -1.5e3 back as -1500.0.
    return [lmap v $values e $empty {if {$e} {set nullMarker} else {set v}}]
}
