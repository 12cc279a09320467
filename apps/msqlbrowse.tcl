# msqlbrowse: a Tk browser for mSQL servers, run by quorvWish.
#
#   quorvWish apps/msqlbrowse.tcl ?--host H? ?--socket PATH? ?--db NAME?
#                                 ?--query SQL? ?--screenshot FILE?
#
# With no --host it talks to the local server on the UNIX-domain socket
# (MSQL_UNIX_PORT, or --socket).  With --screenshot it connects, runs the
# query, writes a PNG of its window to FILE, prints the path and exits:
# that is how it shows itself on a machine with no screen.
#
# Everything the server is asked goes through package Msqltcl.  Sourcing
# this file only defines the procedures; ::msqlbrowse::main builds the
# window, and runs only when the file is the main script.

package require Tk 8.6

namespace eval ::msqlbrowse {
    # isMain: 1 when this file is the program, not sourced by another script.
    proc isMain {} {
        return [expr {[info exists ::argv0] && [info script] ne ""
                      && [file normalize $::argv0] eq [file normalize [info script]]}]
    }
}

if {[catch {package require Msqltcl} msg]} {
    if {[::msqlbrowse::isMain]} {
        puts stderr "msqlbrowse: cannot load package Msqltcl: $msg"
        exit 1
    }
    return -code error $msg
}

namespace eval ::msqlbrowse {
    # One browser per interpreter: its state lives here.
    variable conn ""            ;# Msqltcl handle, "" when not connected
    variable host ""            ;# "" means the local UNIX-domain socket
    variable socket ""          ;# socket path; "" leaves MSQL_UNIX_PORT as it is
    variable db ""              ;# database the queries run in
    variable connState "Not connected"
    variable status ""
    variable progress 0
    variable w                  ;# widget paths by role
    variable node               ;# tree item -> {kind db ?table?}
    variable fill               ;# the grid filling in progress
    variable last               ;# what the last query gave: rows, cols, ms
    variable nullMarker "\u0000NULL\u0000"  ;# what the browser's handle reads NULL as
    variable nullShown "<NULL>"             ;# what the grid shows for it
    variable batchRows 500      ;# at most this many rows per event-loop slice
    variable sliceMs 40         ;# ... and for at most about this long
    variable screenshotMs 60000 ;# give up on a screenshot run after this
    variable standalone 0       ;# 1 when main runs: closing the window exits
    array set fill {after "" rows {} next 0 total 0 cols 0}
    array set last {rows -1 cols 0 ms 0}
}

# ---------------------------------------------------------------------------
# Status line and errors

# setStatus --
#   Shows a text in the status line; kind "error" shows it in red.
#   Returns nothing.
proc ::msqlbrowse::setStatus {text {kind info}} {
    variable status
    variable w
    set status $text
    if {[info exists w(status)] && [winfo exists $w(status)]} {
        $w(status) configure -style [expr {$kind eq "error" ? "Error.TLabel" : "TLabel"}]
    }
}

# reportError --
#   Puts an error message in the status line, in the library's own words,
#   and notices a connection the library has given up on, so that the
#   window offers to connect again instead of using a dead handle.
#   Returns nothing.
proc ::msqlbrowse::reportError {msg} {
    variable conn
    setStatus $msg error
    if {$conn ne "" && ![handleAlive $conn]} {
        dropConnection "Connection lost"
    }
}

# handleAlive --
#   Returns 1 when the handle still has a connection to a server.
proc ::msqlbrowse::handleAlive {h} {
    if {[catch {msqlstate $h} st]} {
        return 0
    }
    return [expr {$st in {CONNECTED RESULT_PENDING}}]
}

# guard --
#   Runs a script in the caller's scope; an error goes to the status line
#   instead of up the stack.  Returns 1 when the script succeeded, else 0.
proc ::msqlbrowse::guard {script} {
    if {[catch {uplevel 1 $script} msg] == 1} {
        reportError $msg
        return 0
    }
    return 1
}

# bgerror --
#   The interpreter's background error handler: whatever escapes a binding
#   or a timer lands in the status line, never in a dialog with a trace.
proc ::msqlbrowse::bgerror {msg opts} {
    reportError $msg
}

# ---------------------------------------------------------------------------
# Connection

# connect --
#   Opens a connection to the server named by the connection line (host,
#   or the local socket), closing any previous one, and fills the tree.
#   Returns 1 on success, 0 when the connection failed (status line says why).
proc ::msqlbrowse::connect {} {
    variable conn
    variable host
    variable socket
    variable connState
    variable db
    variable nullMarker
    disconnect
    set host [string trim $host]
    set socket [string trim $socket]
    if {$socket ne ""} {
        # The library reads the local socket's path from the environment.
        set ::env(MSQL_UNIX_PORT) $socket
    }
    setStatus "Connecting..."
    update idletasks
    if {$host eq ""} {
        set ok [guard {set h [msqlconnect]}]
        set where "local server [localSocket]"
    } else {
        set ok [guard {set h [msqlconnect $host]}]
        set where "server on $host"
    }
    if {!$ok} {
        set connState "Not connected"
        updateButtons
        return 0
    }
    set conn $h
    # The marker tells NULL from an empty text on this handle alone; the
    # interpreter's own setting stays for whoever else uses Msqltcl here.
    msqlnull -handle $conn $nullMarker
    set connState "Connected to $where"
    updateButtons
    setStatus "Connected to $where"
    refreshTree
    if {$db ne "" && $conn ne ""} {
        guard {msqluse $conn $db}
    }
    return [expr {$conn ne ""}]
}

# localSocket --
#   Returns the path of the local socket the library will use.
proc ::msqlbrowse::localSocket {} {
    if {[info exists ::env(MSQL_UNIX_PORT)] && $::env(MSQL_UNIX_PORT) ne ""} {
        return $::env(MSQL_UNIX_PORT)
    }
    return /tmp/msql.sock
}

# disconnect --
#   Closes the connection if there is one, and empties the tree.  The grid
#   keeps the last rows, which no longer need the server.  Returns nothing.
proc ::msqlbrowse::disconnect {} {
    variable conn
    if {$conn eq ""} {
        return
    }
    dropConnection "Not connected"
    setStatus "Disconnected"
}

# dropConnection --
#   Forgets the handle after a close or a loss, and shows the new state.
#   Returns nothing.
proc ::msqlbrowse::dropConnection {state} {
    variable conn
    variable connState
    variable w
    if {$conn ne ""} {
        # A connection the server dropped may refuse a polite close.
        catch {msqlclose $conn}
    }
    set conn ""
    set connState $state
    if {[info exists w(tree)] && [winfo exists $w(tree)]} {
        clearTree
    }
    updateButtons
}

# toggleConnection --
#   The connect/disconnect button.  Returns nothing.
proc ::msqlbrowse::toggleConnection {} {
    variable conn
    if {$conn eq ""} {
        connect
    } else {
        disconnect
    }
}

# updateButtons --
#   Matches the buttons to the connection state.  Returns nothing.
proc ::msqlbrowse::updateButtons {} {
    variable conn
    variable w
    variable fill
    if {![info exists w(connect)] || ![winfo exists $w(connect)]} {
        return
    }
    set on [expr {$conn ne ""}]
    $w(connect) configure -text [expr {$on ? "Disconnect" : "Connect"}]
    foreach b {refresh run} {
        $w($b) state [expr {$on ? "!disabled" : "disabled"}]
    }
    $w(stop) state [expr {$fill(after) ne "" ? "!disabled" : "disabled"}]
    $w(conninfo) configure -style [expr {$on ? "On.TLabel" : "Off.TLabel"}]
}

# ---------------------------------------------------------------------------
# The tree of databases, tables and fields

# clearTree --
#   Removes every item of the tree.  Returns nothing.
proc ::msqlbrowse::clearTree {} {
    variable w
    variable node
    $w(tree) delete [$w(tree) children {}]
    array unset node
}

# refreshTree --
#   Lists the server's databases and the tables of each into the tree;
#   a table's fields are listed when its item is opened.  Leaves the
#   connection in the database the queries run in.  Returns 1 on success.
proc ::msqlbrowse::refreshTree {} {
    variable conn
    variable w
    variable node
    variable db
    if {$conn eq ""} {
        setStatus "Not connected" error
        return 0
    }
    set open {}
    foreach item [array names node] {
        if {[$w(tree) exists $item] && [$w(tree) item $item -open]} {
            lappend open $node($item)
        }
    }
    clearTree
    if {![guard {set dbs [msqlinfo $conn databases]}]} {
        return 0
    }
    set dbs [lsort -dictionary $dbs]
    $w(dbsel) configure -values $dbs
    if {$db eq "" && [llength $dbs] > 0} {
        set db [lindex $dbs 0]
    }
    set ok 1
    foreach name $dbs {
        set item [$w(tree) insert {} end -text $name -image ::msqlbrowse::imgDb \
                      -open [expr {[list db $name] in $open}]]
        set node($item) [list db $name]
        if {![guard {msqluse $conn $name; set tables [msqlinfo $conn tables]}]} {
            set ok 0
            break
        }
        foreach table [lsort -dictionary $tables] {
            set t [$w(tree) insert $item end -text $table \
                       -image ::msqlbrowse::imgTable]
            set node($t) [list table $name $table]
            # A placeholder child makes the item openable; opening lists fields.
            $w(tree) insert $t end -text "..." -tags placeholder
            if {[list table $name $table] in $open} {
                loadFields $t
                $w(tree) item $t -open 1
            }
        }
    }
    if {$ok && $conn ne "" && $db ne ""} {
        set ok [guard {msqluse $conn $db}]
    }
    if {$ok} {
        setStatus "[llength $dbs] database(s) on the server"
    }
    return $ok
}

# loadFields --
#   Replaces a table item's placeholder with the table's fields: name,
#   type, length, not null and primary key.  Returns 1 on success.
proc ::msqlbrowse::loadFields {item} {
    variable conn
    variable w
    variable node
    variable db
    if {![info exists node($item)] || [lindex $node($item) 0] ne "table"} {
        return 0
    }
    lassign $node($item) - dbname table
    set kids [$w(tree) children $item]
    if {[llength $kids] != 1 || ![$w(tree) tag has placeholder [lindex $kids 0]]} {
        return 1
    }
    if {$conn eq ""} {
        return 0
    }
    set ok [guard {
        msqluse $conn $dbname
        lassign [msqlcol $conn $table name type length non_null prim_key] \
            names types lengths nonnulls keys
    }]
    if {$ok && $db ne "" && $db ne $dbname && $conn ne ""} {
        set ok [guard {msqluse $conn $db}]
    }
    if {!$ok} {
        return 0
    }
    $w(tree) delete $kids
    foreach n $names t $types l $lengths nn $nonnulls pk $keys {
        set f [$w(tree) insert $item end -text $n -image ::msqlbrowse::imgField \
                   -values [list $t $l [yesNo $nn] [yesNo $pk]]]
        set node($f) [list field $dbname $table $n]
    }
    return 1
}

# yesNo --
#   Returns "yes" for a true flag and "" otherwise, so the column reads at
#   a glance.
proc ::msqlbrowse::yesNo {v} {
    if {[string is boolean -strict $v] && $v} {
        return yes
    }
    return ""
}

# treeOpened --
#   Lists a table's fields when its item is opened.  Returns nothing.
proc ::msqlbrowse::treeOpened {} {
    variable w
    set item [$w(tree) focus]
    if {$item ne ""} {
        loadFields $item
    }
}

# treeSelected --
#   Follows the selection: a database, table or field makes its database
#   the one queries run in.  Returns nothing.
proc ::msqlbrowse::treeSelected {} {
    variable w
    variable node
    set item [lindex [$w(tree) selection] 0]
    if {$item eq "" || ![info exists node($item)]} {
        return
    }
    selectDb [lindex $node($item) 1]
}

# treeActivated --
#   Double-click or Return on a table: show its rows.  Returns nothing.
proc ::msqlbrowse::treeActivated {} {
    variable w
    variable node
    set item [$w(tree) focus]
    if {$item eq "" || ![info exists node($item)]} {
        return
    }
    lassign $node($item) kind dbname table
    if {$kind eq "field"} {
        set item [$w(tree) parent $item]
        lassign $node($item) kind dbname table
    }
    if {$kind ne "table"} {
        return
    }
    selectDb $dbname
    setQuery "select * from [sqlName $table]"
    runQuery
}

# sqlName --
#   Returns a table name as it can stand in a query: a plain name as it
#   is, anything else quoted as an identifier, so that an odd name from
#   the catalog cannot turn into more SQL than "select * from" it.
proc ::msqlbrowse::sqlName {name} {
    if {[regexp {^[A-Za-z_][A-Za-z0-9_]*$} $name]} {
        return $name
    }
    return "\"[string map {\" \"\"} $name]\""
}

# selectDb --
#   Makes a database the one queries run in.  Returns 1 on success.
proc ::msqlbrowse::selectDb {name} {
    variable db
    variable conn
    set db $name
    if {$conn eq "" || $name eq ""} {
        return 0
    }
    return [guard {msqluse $conn $name}]
}

# ---------------------------------------------------------------------------
# Queries and the results grid

# setQuery --
#   Replaces the text of the query editor.  Returns nothing.
proc ::msqlbrowse::setQuery {text} {
    variable w
    $w(query) delete 1.0 end
    $w(query) insert 1.0 $text
}

# queryText --
#   Returns the editor's statement with its terminator (";" or "\g") and
#   surrounding blanks removed: the server takes one bare statement.
proc ::msqlbrowse::queryText {} {
    variable w
    set q [string trim [$w(query) get 1.0 end-1c]]
    while {[regsub {\s*(;|\\g)\s*$} $q "" q]} {}
    return $q
}

# runQuery --
#   Sends the editor's statement in the selected database.  A result set
#   goes to the grid, filled from the event loop; a statement without one
#   only reports.  Returns 1 when the server accepted the statement.
proc ::msqlbrowse::runQuery {} {
    variable conn
    variable db
    variable last
    stopFill quiet
    set q [queryText]
    if {$q eq ""} {
        setStatus "Nothing to run" error
        return 0
    }
    if {$conn eq ""} {
        setStatus "Not connected" error
        return 0
    }
    array set last {rows -1 cols 0 ms 0}
    setStatus "Running..."
    update idletasks
    set ok [guard {
        if {$db ne ""} {
            msqluse $conn $db
        }
        set t0 [clock microseconds]
        set n [msqlsel $conn $q]
        set ms [expr {([clock microseconds] - $t0) / 1000.0}]
        set rows {}
        set names {}
        if {$n >= 0} {
            lassign [msqlcol $conn -current name table] names tables
            # The rows move out of the handle at once, so that the tree may
            # use the connection while the grid fills.
            while {[llength [set row [msqlnext $conn]]] > 0} {
                lappend rows $row
            }
        }
    }]
    if {!$ok} {
        return 0
    }
    set last(ms) $ms
    if {$n < 0} {
        clearGrid
        setStatus [format "Done in %.1f ms (no result set)" $ms]
        return 1
    }
    set last(rows) [llength $rows]
    set last(cols) [llength $names]
    startFill [headings $names $tables] $rows
    return 1
}

# headings --
#   Returns the grid's headings for a result's field names: a name that
#   more than one field has (a join's "name" and "name") is told apart by
#   its table.
proc ::msqlbrowse::headings {names tables} {
    set out {}
    foreach n $names t $tables {
        if {$t ne "" && [llength [lsearch -all -exact $names $n]] > 1} {
            lappend out $t.$n
        } else {
            lappend out $n
        }
    }
    return $out
}

# clearGrid --
#   Empties the results grid, rows and columns.  Returns nothing.
proc ::msqlbrowse::clearGrid {} {
    variable w
    $w(grid) delete [$w(grid) children {}]
    $w(grid) configure -columns {}
}

# startFill --
#   Sets the grid's columns to the result's fields and starts putting its
#   rows in, a batch at a time from the event loop, so the window keeps
#   answering while a large result goes in.  Returns nothing.
proc ::msqlbrowse::startFill {names rows} {
    variable w
    variable fill
    variable progress
    clearGrid
    set cols {}
    for {set i 0} {$i < [llength $names]} {incr i} {
        lappend cols c$i
    }
    $w(grid) configure -columns $cols
    set font [ttk::style lookup Treeview -font]
    if {$font eq ""} {
        set font TkDefaultFont
    }
    set i 0
    foreach name $names {
        set width [font measure $font $name]
        foreach row [lrange $rows 0 49] {
            set v [lindex $row $i]
            set vw [font measure $font $v]
            if {$vw > $width} {
                set width $vw
            }
        }
        set width [expr {min(max($width + 16, 60), 320)}]
        $w(grid) heading c$i -text $name -anchor w
        $w(grid) column c$i -width $width -minwidth 40 -stretch 0 -anchor w
        incr i
    }
    array set fill [list rows $rows next 0 total [llength $rows] cols [llength $names]]
    set progress 0
    $w(progress) configure -maximum [expr {max([llength $rows], 1)}]
    set fill(after) [after 0 ::msqlbrowse::fillBatch]
    updateButtons
}

# fillBatch --
#   Inserts the next batch of rows, then yields to the event loop before
#   the next one (after idle first, so the window redraws in between).
#   Returns nothing.
proc ::msqlbrowse::fillBatch {} {
    variable w
    variable fill
    variable last
    variable progress
    variable batchRows
    variable sliceMs
    variable nullMarker
    variable nullShown
    set fill(after) ""
    set start [clock milliseconds]
    set i $fill(next)
    set end [expr {min($fill(total), $i + $batchRows)}]
    while {$i < $end} {
        set row [lindex $fill(rows) $i]
        set tags {}
        if {$nullMarker in $row} {
            set shown {}
            foreach v $row {
                lappend shown [expr {$v eq $nullMarker ? $nullShown : $v}]
            }
            set row $shown
            set tags hasnull
        }
        $w(grid) insert {} end -values $row -tags $tags
        incr i
        if {[clock milliseconds] - $start > $sliceMs} {
            break
        }
    }
    set fill(next) $i
    set progress $i
    if {$i < $fill(total)} {
        setStatus [format "Loading %d of %d rows (query %.1f ms)" $i $fill(total) $last(ms)]
        set fill(after) [after idle [list after 0 ::msqlbrowse::fillBatchLater]]
    } else {
        set fill(rows) {}
        setStatus [format "%d row(s), %d column(s) in %.1f ms" \
                       $fill(total) $fill(cols) $last(ms)]
    }
    updateButtons
}

# fillBatchLater --
#   The timer end of the after-idle hop in fillBatch; it stands for the
#   pending batch in fill(after) until it runs.  Returns nothing.
proc ::msqlbrowse::fillBatchLater {} {
    variable fill
    if {$fill(after) ne ""} {
        fillBatch
    }
}

# stopFill --
#   Stops filling the grid; the rows already in stay.  With "quiet" it
#   leaves the status line alone.  Returns nothing.
proc ::msqlbrowse::stopFill {{how ""}} {
    variable fill
    variable last
    if {$fill(after) eq ""} {
        return
    }
    after cancel $fill(after)
    # The idle hop may already have queued its timer.
    after cancel ::msqlbrowse::fillBatchLater
    set fill(after) ""
    set fill(rows) {}
    if {$how ne "quiet"} {
        setStatus [format "Stopped: %d of %d rows shown (query %.1f ms)" \
                       $fill(next) $fill(total) $last(ms)]
    }
    updateButtons
}

# filling --
#   Returns 1 while the grid is being filled.
proc ::msqlbrowse::filling {} {
    variable fill
    return [expr {$fill(after) ne ""}]
}

# waitFill --
#   Runs the event loop until the grid is filled, or stopped, or ms
#   milliseconds have passed.  Returns 1 when filling is over.
proc ::msqlbrowse::waitFill {{ms 30000}} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {[filling] && [clock milliseconds] < $deadline} {
        update
        after 5
    }
    return [expr {![filling]}]
}

# ---------------------------------------------------------------------------
# Screenshot

# screenshot --
#   Writes a PNG of the browser's window to a file, with ImageMagick's
#   import reading the window straight from the X server.  Returns the path.
proc ::msqlbrowse::screenshot {path} {
    update idletasks
    update
    set id [winfo id .]
    exec -ignorestderr import -window $id png:$path
    return $path
}

# ---------------------------------------------------------------------------
# The window

# makeImages --
#   Small icons for the tree, drawn here so the browser ships no files.
proc ::msqlbrowse::makeImages {} {
    foreach {name color} {imgDb #3a6ea5 imgTable #4f8f4f imgField #9a9a9a} {
        if {$name ni [image names]} {
            image create photo ::msqlbrowse::$name -width 12 -height 12
        }
        ::msqlbrowse::$name blank
        ::msqlbrowse::$name put $color -to 1 2 11 11
    }
}

# build --
#   Creates the window: the connection line, the tree, the query editor,
#   the results grid and the status line.  Returns nothing.
proc ::msqlbrowse::build {} {
    variable w
    makeImages
    interp bgerror {} ::msqlbrowse::bgerror
    wm title . "msqlbrowse"
    ttk::style configure Error.TLabel -foreground #b00000
    ttk::style configure On.TLabel -foreground #1f6f1f
    ttk::style configure Off.TLabel -foreground #8a5a00
    ttk::style configure Treeview -rowheight [expr {[font metrics TkDefaultFont -linespace] + 4}]

    # Connection line
    set c [ttk::frame .conn -padding {6 6 6 2}]
    ttk::label $c.hl -text "Host:"
    set w(host) [ttk::entry $c.host -width 16 -textvariable ::msqlbrowse::host]
    ttk::label $c.sl -text "Socket:"
    set w(socket) [ttk::entry $c.socket -width 24 -textvariable ::msqlbrowse::socket]
    set w(connect) [ttk::button $c.connect -text "Connect" -width 11 \
                        -command ::msqlbrowse::toggleConnection]
    set w(conninfo) [ttk::label $c.state -textvariable ::msqlbrowse::connState]
    grid $c.hl $c.host $c.sl $c.socket $c.connect $c.state -padx 3 -sticky w
    grid columnconfigure $c 5 -weight 1
    bind $c.host <Return> ::msqlbrowse::connect
    bind $c.socket <Return> ::msqlbrowse::connect

    set pw [ttk::panedwindow .pw -orient horizontal]

    # Tree of databases, tables and fields
    set left [ttk::frame $pw.left]
    set lt [ttk::frame $left.bar]
    ttk::label $lt.l -text "Databases"
    set w(refresh) [ttk::button $lt.refresh -text "Refresh" -command ::msqlbrowse::refreshTree]
    pack $lt.l -side left -padx 4
    pack $lt.refresh -side right
    set w(tree) [ttk::treeview $left.tree -columns {type length notnull key} \
                     -selectmode browse -yscrollcommand [list $left.ys set]]
    ttk::scrollbar $left.ys -orient vertical -command [list $w(tree) yview]
    $w(tree) heading #0 -text "Name" -anchor w
    $w(tree) column #0 -width 170 -minwidth 100 -stretch 1
    foreach {col text width} {type Type 56 length Length 62 notnull "Not null" 72 key Key 44} {
        $w(tree) heading $col -text $text -anchor w
        $w(tree) column $col -width $width -stretch 0 -anchor w
    }
    $w(tree) tag configure placeholder -foreground #888888
    grid $lt - -sticky ew -pady {0 2}
    grid $w(tree) $left.ys -sticky nsew
    grid rowconfigure $left 1 -weight 1
    grid columnconfigure $left 0 -weight 1
    bind $w(tree) <<TreeviewOpen>> ::msqlbrowse::treeOpened
    bind $w(tree) <<TreeviewSelect>> ::msqlbrowse::treeSelected
    bind $w(tree) <Double-1> ::msqlbrowse::treeActivated
    bind $w(tree) <Return> ::msqlbrowse::treeActivated

    # Query editor over the results grid
    set right [ttk::panedwindow $pw.right -orient vertical]
    set top [ttk::frame $right.top]
    set bar [ttk::frame $top.bar]
    ttk::label $bar.dl -text "Database:"
    set w(dbsel) [ttk::combobox $bar.db -width 16 -textvariable ::msqlbrowse::db -state readonly]
    set w(run) [ttk::button $bar.run -text "Run" -command ::msqlbrowse::runQuery]
    set w(stop) [ttk::button $bar.stop -text "Stop" -command ::msqlbrowse::stopFill]
    set w(progress) [ttk::progressbar $bar.progress -length 160 -mode determinate \
                         -variable ::msqlbrowse::progress]
    pack $bar.dl $bar.db $bar.run $bar.stop -side left -padx 3
    pack $w(progress) -side left -padx 3 -fill x -expand 1
    set w(query) [text $top.query -height 5 -wrap word -undo 1 \
                      -font TkFixedFont -yscrollcommand [list $top.ys set]]
    ttk::scrollbar $top.ys -orient vertical -command [list $w(query) yview]
    grid $bar - -sticky ew -pady {0 2}
    grid $w(query) $top.ys -sticky nsew
    grid rowconfigure $top 1 -weight 1
    grid columnconfigure $top 0 -weight 1
    bind $w(query) <Control-Return> {::msqlbrowse::runQuery; break}
    bind $w(query) <Control-KP_Enter> {::msqlbrowse::runQuery; break}
    bind $w(dbsel) <<ComboboxSelected>> {::msqlbrowse::selectDb $::msqlbrowse::db}

    set bottom [ttk::frame $right.bottom]
    set w(grid) [ttk::treeview $bottom.grid -show headings -selectmode extended \
                     -xscrollcommand [list $bottom.xs set] \
                     -yscrollcommand [list $bottom.ys set]]
    ttk::scrollbar $bottom.ys -orient vertical -command [list $w(grid) yview]
    ttk::scrollbar $bottom.xs -orient horizontal -command [list $w(grid) xview]
    $w(grid) tag configure hasnull -background #fbf3dc
    grid $w(grid) $bottom.ys -sticky nsew
    grid $bottom.xs -sticky ew
    grid rowconfigure $bottom 0 -weight 1
    grid columnconfigure $bottom 0 -weight 1

    $right add $top -weight 1
    $right add $bottom -weight 4
    # The tree keeps the width it asks for; the grid takes what is left.
    $pw add $left -weight 0
    $pw add $right -weight 1

    # Status line
    set w(status) [ttk::label .status -textvariable ::msqlbrowse::status \
                       -padding {6 2} -relief sunken -anchor w]

    grid .conn -sticky ew
    grid .pw -sticky nsew -padx 4
    grid .status -sticky ew
    grid rowconfigure . 1 -weight 1
    grid columnconfigure . 0 -weight 1
    wm protocol . WM_DELETE_WINDOW ::msqlbrowse::quit
    bind . <F5> ::msqlbrowse::refreshTree
    updateButtons
    setStatus "Ctrl-Return in the query editor runs the query; double-click a table to see its rows"
}

# quit --
#   Closes the connection and the window; ends the program when the
#   browser is the program.  Returns nothing.
proc ::msqlbrowse::quit {} {
    variable standalone
    stopFill quiet
    disconnect
    if {$standalone} {
        exit 0
    }
    destroy .
}

# usage --
#   Returns the command line summary.
proc ::msqlbrowse::usage {} {
    return "usage: msqlbrowse ?--host H? ?--socket PATH? ?--db NAME? ?--query SQL? ?--screenshot FILE?"
}

# helpText --
#   The usage line and one line on each option, for --help.
proc ::msqlbrowse::helpText {} {
    return "[usage]

  --host H           the server's host, over TCP (default: \$MSQLBROWSE_HOST, else the local socket)
  --socket PATH      the local server's socket (default: \$MSQL_UNIX_PORT, else /tmp/msql.sock)
  --db NAME          the database to open
  --query SQL        a query to put in the editor and run
  --screenshot FILE  run the query, write the window as a PNG to FILE and exit
  --help, -h         print this and exit"
}

# parseArgs --
#   Reads the command line into an option dictionary; unknown options are
#   an error.  Returns the dictionary.
proc ::msqlbrowse::parseArgs {argv} {
    set opts [dict create host "" socket "" db "" query "" screenshot "" help 0]
    if {[info exists ::env(MSQLBROWSE_HOST)]} {
        dict set opts host $::env(MSQLBROWSE_HOST)
    }
    while {[llength $argv] > 0} {
        set argv [lassign $argv opt]
        switch -- $opt {
            --host - --socket - --db - --query - --screenshot {
                if {[llength $argv] == 0} {
                    error "option $opt needs a value\n[usage]"
                }
                set argv [lassign $argv value]
                dict set opts [string range $opt 2 end] $value
            }
            -h - --help {
                dict set opts help 1
            }
            default {
                error "unknown option \"$opt\"\n[usage]"
            }
        }
    }
    return $opts
}

# main --
#   Builds the window, connects as the command line says and, for a
#   screenshot run, runs the query, writes the picture and exits.
#   Returns nothing.
proc ::msqlbrowse::main {argv} {
    variable host
    variable socket
    variable db
    variable standalone
    variable screenshotMs
    if {[catch {parseArgs $argv} opts]} {
        puts stderr $opts
        exit 2
    }
    if {[dict get $opts help]} {
        puts [helpText]
        exit 0
    }
    set standalone 1
    set host [dict get $opts host]
    set socket [dict get $opts socket]
    set db [dict get $opts db]
    build
    wm geometry . 1040x660
    set query [dict get $opts query]
    if {$query ne ""} {
        setQuery $query
    }
    update
    set shot [dict get $opts screenshot]
    if {$shot eq ""} {
        after idle {
            if {[::msqlbrowse::connect] && [::msqlbrowse::queryText] ne ""} {
                ::msqlbrowse::runQuery
            }
        }
        return
    }
    # Unattended run: whatever happens, the program ends.
    after $screenshotMs {puts stderr "msqlbrowse: screenshot run timed out"; exit 3}
    if {![winfo viewable .]} {
        tkwait visibility .
    }
    set ok [connect]
    if {$ok} {
        openDb $db
        if {$query ne ""} {
            set ok [expr {[runQuery] && [waitFill]}]
        }
    }
    after 300
    update
    if {[catch {screenshot $shot} msg]} {
        puts stderr "msqlbrowse: cannot write the screenshot: $msg"
        exit 1
    }
    puts $shot
    if {!$ok} {
        puts stderr "msqlbrowse: $::msqlbrowse::status"
    }
    exit [expr {$ok ? 0 : 1}]
}

# openDb --
#   Opens a database's item in the tree, and its first table's, so that
#   a picture of the window shows what is in it.  Returns nothing.
proc ::msqlbrowse::openDb {name} {
    variable w
    variable node
    foreach item [$w(tree) children {}] {
        if {$node($item) eq [list db $name]} {
            $w(tree) item $item -open 1
            set first [lindex [$w(tree) children $item] 0]
            if {$first ne "" && [loadFields $first]} {
                $w(tree) item $first -open 1
            }
            $w(tree) selection set $item
            $w(tree) focus $item
            return
        }
    }
}

if {[::msqlbrowse::isMain]} {
    ::msqlbrowse::main $::argv
}
