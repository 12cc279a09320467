# msqlbrowse: a Tk browser for mSQL servers, run by quorvWish.
#
#   quorvWish apps/msqlbrowse.tcl ?--host H? ?--port N? ?--socket PATH?
#                                 ?--db NAME? ?--query SQL? ?--screenshot FILE?
#
# With no --host it talks to the local server on the UNIX-domain socket
# (MSQL_UNIX_PORT, or --socket).  With --screenshot it connects, runs the
# query, writes a PNG of its window to FILE, prints the path and exits:
# that is how it shows itself on a machine with no screen.
#
# Everything the server is asked goes through package Msqltcl: the tree
# over the window's own connection, the queries in a worker process
# (msqlbrowse/worker.tcl) whose rows stream back to the event loop, so
# that no query freezes the window.  Sourcing this file only defines the
# procedures; ::msqlbrowse::main builds the window, and runs only when the
# file is the main script.

package require Tk 8.6

namespace eval ::msqlbrowse {
    variable here [file dirname [file normalize [info script]]]

    # isMain: 1 when this file is the program, not sourced by another script.
    proc isMain {} {
        return [expr {[info exists ::argv0] && [info script] ne ""
                      && [file normalize $::argv0] eq [file normalize [info script]]}]
    }
}

# The grid, the CSV quoting and the charts come from tklib and tcllib.
foreach {pkg from} {Msqltcl "this project" tablelist_tile "tklib" csv "tcllib" Plotchart "tklib"} {
    if {[catch {package require $pkg} msg]} {
        set msg "cannot load package $pkg (from $from): $msg"
        if {[::msqlbrowse::isMain]} {
            puts stderr "msqlbrowse: $msg"
            exit 1
        }
        return -code error $msg
    }
}
unset -nocomplain pkg from msg
foreach part {export history chart} {
    source [file join $::msqlbrowse::here msqlbrowse $part.tcl]
}
unset part

namespace eval ::msqlbrowse {
    # One browser per interpreter: its state lives here.
    variable conn ""            ;# Msqltcl handle of the tree, "" when not connected
    variable host ""            ;# "" means the local UNIX-domain socket
    variable port ""            ;# TCP port; "" leaves MSQL_TCP_PORT as it is
    variable socket ""          ;# socket path; "" leaves MSQL_UNIX_PORT as it is
    variable db ""              ;# database the queries run in
    variable connState "Not connected"
    variable status ""
    variable progress 0
    variable w                  ;# widget paths by role
    variable node               ;# tree item -> {kind db ?table?}
    variable reopen {}          ;# tree items open before a reconnect
    variable nullMarker "\u0000NULL\u0000"  ;# what the browser's handles read NULL as
    variable nullShown "NULL"               ;# what the grid shows for it, styled apart
    variable exportNull ""      ;# what copies and CSV files get for NULL
    variable sliceMs 40         ;# the event loop gets a turn at least this often
    variable screenshotMs 60000 ;# give up on a screenshot run after this
    variable standalone 0       ;# 1 when main runs: closing the window exits
    variable sortOrder increasing
    # The divider between the tree and the rest: where the user put it
    # (pixels from the left, kept across runs), "" while it follows the
    # tree's content; and the widths the tree's columns ask for.
    variable divider ""
    variable treeWidths {0 0 0}
    variable treeShare 0.36     ;# the tree takes at most this share by itself
    variable gridMin 300        ;# the grid keeps at least this much, in pixels
    # The worker process: its channel and pid, "" when there is none.
    variable worker
    array set worker {chan "" pid ""}
    # The query on its way: id, its text, state idle|running, the result's
    # fields, and how many rows it has and how many are in.
    variable query
    array set query {id 0 sql "" state idle names {} types {} total 0 received 0 ms 0}
    variable result             ;# the grid's result: names, types
    array set result {names {} types {}}
    # Key, menu, label and what it does, for the bindings and the help.
    variable shortcuts {
        <Control-Return> Query   "Run"                   ::msqlbrowse::runQuery
        <Escape>         Query   "Stop"                  ::msqlbrowse::stopQuery
        <Control-Up>     Query   "Previous query"        {::msqlbrowse::recall older}
        <Control-Down>   Query   "Next query"            {::msqlbrowse::recall newer}
        <Control-r>      Query   "History..."            ::msqlbrowse::showHistory
        <Control-o>      File    "Open query file..."    ::msqlbrowse::openQueryFile
        <Control-s>      File    "Export results as CSV..." ::msqlbrowse::exportDialog
        <Control-q>      File    "Quit"                  ::msqlbrowse::quit
        <Control-c>      Edit    "Copy"                  ::msqlbrowse::copySelection
        <Control-C>      Edit    "Copy rows"             ::msqlbrowse::copyRows
        <F3>             Edit    "View value"            ::msqlbrowse::showValue
        <F4>             View    "Chart..."              ::msqlbrowse::showChart
        <F5>             View    "Refresh"               ::msqlbrowse::refreshTree
        <F1>             Help    "Keyboard shortcuts"    ::msqlbrowse::showShortcuts
    }
}

# ---------------------------------------------------------------------------
# The look: Tk's built-in clam theme, which draws every element itself and
# so looks the same on any X server, tuned to a light, flat palette with
# one accent colour; the classic widgets that ttk has no counterpart for
# (the editor, lists, menus, the grid) get the same colours through the
# option database.

namespace eval ::msqlbrowse::theme {
    # The palette, by role.
    variable colour
    array set colour {
        bg          #f4f5f7
        surface     #ffffff
        fg          #1f2430
        muted       #6a7383
        border      #cfd4dc
        strong      #a9b0bb
        accent      #2f6fde
        accentDark  #2459be
        hover       #e9eef8
        pressed     #d9e3f6
        select      #d6e4fb
        selectFg    #0f1e3d
        header      #eceff3
        stripe      #f7f9fc
        trough      #e3e7ed
        disabled    #a3a9b3
    }
}

# ::msqlbrowse::theme::apply --
#   Makes clam the theme, configured with the palette, and sets the
#   option database for the classic widgets made afterwards.  Returns
#   nothing.
proc ::msqlbrowse::theme::apply {} {
    variable colour
    array set c [array get colour]
    ttk::style theme use clam
    ttk::style configure . \
        -background $c(bg) -foreground $c(fg) -troughcolor $c(trough) \
        -bordercolor $c(border) -lightcolor $c(bg) -darkcolor $c(bg) \
        -focuscolor $c(accent) -selectbackground $c(select) \
        -selectforeground $c(selectFg) -fieldbackground $c(surface) \
        -insertcolor $c(fg) -arrowcolor $c(muted)
    ttk::style map . -foreground [list disabled $c(disabled)]

    # Flat buttons with a thin border, lighter under the pointer.
    ttk::style configure TButton -padding {6 2} -width -6 -anchor center \
        -background $c(surface) -lightcolor $c(surface) -darkcolor $c(surface) \
        -bordercolor $c(strong)
    ttk::style map TButton \
        -background [list disabled $c(bg) pressed $c(pressed) active $c(hover)] \
        -lightcolor [list disabled $c(bg) pressed $c(pressed) active $c(hover)] \
        -darkcolor [list disabled $c(bg) pressed $c(pressed) active $c(hover)] \
        -bordercolor [list disabled $c(border) focus $c(accent)]
    # The button that acts: filled with the accent.
    ttk::style configure Accent.TButton -foreground white \
        -background $c(accent) -lightcolor $c(accent) -darkcolor $c(accent) \
        -bordercolor $c(accentDark)
    ttk::style map Accent.TButton \
        -foreground [list disabled $c(disabled)] \
        -background [list disabled $c(bg) pressed $c(accentDark) active $c(accentDark)] \
        -lightcolor [list disabled $c(bg) pressed $c(accentDark) active $c(accentDark)] \
        -darkcolor [list disabled $c(bg) pressed $c(accentDark) active $c(accentDark)] \
        -bordercolor [list disabled $c(border)]

    foreach style {TEntry TCombobox} {
        ttk::style configure $style -padding {3 1} -bordercolor $c(strong) \
            -lightcolor $c(surface) -darkcolor $c(surface)
        ttk::style map $style -bordercolor [list focus $c(accent)] \
            -lightcolor [list focus $c(accent)]
    }
    ttk::style map TCombobox -fieldbackground [list readonly $c(surface)] \
        -background [list readonly $c(surface) active $c(hover)]
    foreach style {TCheckbutton TRadiobutton} {
        ttk::style configure $style -indicatorbackground $c(surface) \
            -indicatorforeground $c(accent) -upperbordercolor $c(strong) \
            -lowerbordercolor $c(strong)
        ttk::style map $style -background [list active $c(bg)] \
            -indicatorbackground [list pressed $c(pressed) active $c(hover)]
    }
    ttk::style configure TProgressbar -background $c(accent) \
        -lightcolor $c(accent) -darkcolor $c(accent) -bordercolor $c(border) \
        -troughcolor $c(trough) -thickness 8
    ttk::style configure TScrollbar -background $c(header) -bordercolor $c(border) \
        -troughcolor $c(bg) -lightcolor $c(header) -darkcolor $c(header) \
        -arrowsize 12 -gripcount 0
    ttk::style map TScrollbar -background [list active $c(pressed)] \
        -lightcolor [list active $c(pressed)] -darkcolor [list active $c(pressed)]
    ttk::style configure TPanedwindow -background $c(bg)
    ttk::style configure Sash -sashthickness 6 -gripcount 0 -background $c(trough) \
        -lightcolor $c(trough) -darkcolor $c(trough) -bordercolor $c(bg)

    ttk::style configure Treeview -background $c(surface) -fieldbackground $c(surface) \
        -bordercolor $c(border) -lightcolor $c(surface) -darkcolor $c(surface) \
        -indent 14
    ttk::style map Treeview -background [list selected $c(accent)] \
        -foreground [list selected white]
    ttk::style configure Heading -background $c(header) -relief flat \
        -bordercolor $c(border) -lightcolor $c(header) -darkcolor $c(header) \
        -padding {4 2}
    ttk::style map Heading -background [list active $c(hover)]

    # Texts of a role: a heading over a part, and the quieter ones.
    ttk::style configure Title.TLabel -foreground $c(muted) -font ::msqlbrowse::titleFont
    ttk::style configure Muted.TLabel -foreground $c(muted)
    if {"::msqlbrowse::titleFont" ni [font names]} {
        font create ::msqlbrowse::titleFont {*}[font actual TkDefaultFont] -weight bold
    }

    foreach class {Text Listbox} {
        option add *$class.background $c(surface) widgetDefault
        option add *$class.foreground $c(fg) widgetDefault
        option add *$class.selectBackground $c(select) widgetDefault
        option add *$class.selectForeground $c(selectFg) widgetDefault
        option add *$class.relief flat widgetDefault
        option add *$class.borderWidth 0 widgetDefault
        option add *$class.highlightThickness 1 widgetDefault
        option add *$class.highlightColor $c(accent) widgetDefault
        option add *$class.highlightBackground $c(border) widgetDefault
    }
    option add *Text.insertBackground $c(fg) widgetDefault
    option add *Text.padX 6 widgetDefault
    option add *Text.padY 4 widgetDefault
    option add *Menu.background $c(surface) widgetDefault
    option add *Menu.foreground $c(fg) widgetDefault
    option add *Menu.activeBackground $c(accent) widgetDefault
    option add *Menu.activeForeground white widgetDefault
    option add *Menu.selectColor $c(accent) widgetDefault
    option add *Menu.relief flat widgetDefault
    option add *Menu.borderWidth 1 widgetDefault
    option add *Menu.activeBorderWidth 0 widgetDefault
    option add *Toplevel.background $c(bg) widgetDefault
    # The dialogs of Tk (file choosers, message boxes) are classic widgets too.
    option add *Button.background $c(surface) widgetDefault
    option add *Button.highlightBackground $c(bg) widgetDefault
    option add *Frame.background $c(bg) widgetDefault
    option add *Label.background $c(bg) widgetDefault
    option add *Entry.background $c(surface) widgetDefault
    option add *Checkbutton.background $c(bg) widgetDefault
    option add *Menubutton.background $c(bg) widgetDefault
    option add *Scrollbar.background $c(header) widgetDefault
    . configure -background $c(bg)
}

# ::msqlbrowse::theme::gridOptions --
#   Returns the options that give a tablelist the palette.
proc ::msqlbrowse::theme::gridOptions {} {
    variable colour
    array set c [array get colour]
    return [list -background $c(surface) -foreground $c(fg) \
                -stripebackground $c(stripe) \
                -selectbackground $c(select) -selectforeground $c(selectFg) \
                -activestyle none -relief flat -borderwidth 0 \
                -labelforeground $c(fg) -labelpady 3 \
                -arrowcolor $c(muted) -arrowstyle flat7x4]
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
#   Opens a connection to the server named by the connection line (host
#   and port, or the local socket), closing any previous one, fills the
#   tree and starts the worker that runs the queries.  Returns 1 on
#   success, 0 when the connection failed (the status line says why).
proc ::msqlbrowse::connect {} {
    variable conn
    variable host
    variable port
    variable socket
    variable connState
    variable db
    variable nullMarker
    disconnect
    set host [string trim $host]
    set port [string trim $port]
    set socket [string trim $socket]
    if {$port ne "" && !([string is digit -strict $port] && $port > 0 && $port < 65536)} {
        setStatus "Port must be a number from 1 to 65535, not \"$port\"" error
        return 0
    }
    # The library reads the port and the local socket from the environment.
    if {$port ne ""} {
        set ::env(MSQL_TCP_PORT) $port
    }
    if {$socket ne ""} {
        set ::env(MSQL_UNIX_PORT) $socket
    }
    setStatus "Connecting..."
    update idletasks
    if {$host eq ""} {
        set ok [guard {set h [msqlconnect]}]
        set where "local server [localSocket]"
    } else {
        set ok [guard {set h [msqlconnect $host]}]
        set where "server on $host[expr {$port ne "" ? ":$port" : ""}]"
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
    set connState "Connected"
    wm title . "msqlbrowse: $where"
    updateButtons
    setStatus "Connected to $where"
    refreshTree
    if {$db ne "" && $conn ne ""} {
        guard {msqluse $conn $db}
    }
    if {$conn ne ""} {
        guard startWorker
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
#   Forgets the handle and the worker after a close or a loss, and shows
#   the new state.  Returns nothing.
proc ::msqlbrowse::dropConnection {state} {
    variable conn
    variable connState
    variable w
    variable query
    if {$query(state) eq "running"} {
        set query(state) idle
        resetProgress
    }
    stopWorker
    if {$conn ne ""} {
        # A connection the server dropped may refuse a polite close.
        catch {msqlclose $conn}
    }
    set conn ""
    set connState $state
    wm title . "msqlbrowse"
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
#   Matches the buttons and menu entries to the connection and the query.
#   Returns nothing.
proc ::msqlbrowse::updateButtons {} {
    variable conn
    variable w
    variable query
    if {![info exists w(connect)] || ![winfo exists $w(connect)]} {
        return
    }
    set on [expr {$conn ne ""}]
    set running [expr {$query(state) eq "running"}]
    $w(connect) configure -text [expr {$on ? "Disconnect" : "Connect"}]
    foreach b {refresh run} {
        $w($b) state [expr {$on ? "!disabled" : "disabled"}]
    }
    $w(stop) state [expr {$running ? "!disabled" : "disabled"}]
    $w(conninfo) configure -style [expr {$on ? "On.TLabel" : "Off.TLabel"}]
    set m $w(menu)
    $m.file entryconfigure "Connect" -state [expr {$on ? "disabled" : "normal"}]
    $m.file entryconfigure "Disconnect" -state [expr {$on ? "normal" : "disabled"}]
    $m.query entryconfigure "Run" -state [expr {$on ? "normal" : "disabled"}]
    $m.query entryconfigure "Stop" -state [expr {$running ? "normal" : "disabled"}]
}

# ---------------------------------------------------------------------------
# The worker process that runs the queries

# tclshCommand --
#   Returns the command that runs the worker: MSQLBROWSE_TCLSH (a command
#   and its first words, as a Tcl list: "env NAME=VALUE tclsh8.6" sets
#   something for the worker alone), else a tclsh 8.6 on the path.
proc ::msqlbrowse::tclshCommand {} {
    if {[info exists ::env(MSQLBROWSE_TCLSH)] && $::env(MSQLBROWSE_TCLSH) ne ""} {
        return $::env(MSQLBROWSE_TCLSH)
    }
    foreach name {tclsh8.6 tclsh} {
        set found [auto_execok $name]
        if {$found ne ""} {
            return [list [lindex $found 0]]
        }
    }
    error "no tclsh to run the queries in: install tcl8.6 or set MSQLBROWSE_TCLSH"
}

# startWorker --
#   Starts a worker process and has it connect as the window did.  The
#   worker's messages are read from the event loop.  Returns its pid.
proc ::msqlbrowse::startWorker {} {
    variable worker
    variable here
    variable host
    variable port
    variable socket
    variable nullMarker
    stopWorker
    # The worker finds Msqltcl where this interpreter found it.
    set ::env(MSQLBROWSE_AUTO_PATH) $::auto_path
    set chan [open |[list {*}[tclshCommand] [file join $here msqlbrowse worker.tcl] 2>@stderr] r+]
    fconfigure $chan -encoding utf-8 -translation lf -blocking 0 -buffering line
    set worker(chan) $chan
    set worker(pid) [pid $chan]
    fileevent $chan readable [list ::msqlbrowse::workerReadable $chan]
    workerSend connect $host $port $socket $nullMarker
    return $worker(pid)
}

# stopWorker --
#   Ends the worker process, if there is one, at once: a query it is
#   running is abandoned, and the server, seeing its client gone, ends
#   the statement.  Returns nothing.
proc ::msqlbrowse::stopWorker {} {
    variable worker
    if {$worker(chan) eq ""} {
        return
    }
    set chan $worker(chan)
    set pid $worker(pid)
    array set worker {chan "" pid ""}
    catch {exec kill -TERM {*}$pid}
    # Non-blocking, the close doesn't wait for the process: Tcl reaps it.
    fileevent $chan readable {}
    catch {close $chan}
}

# workerSend --
#   Sends one message to the worker.  Returns nothing.
proc ::msqlbrowse::workerSend {args} {
    variable worker
    framing::send $worker(chan) $args
}

# workerReadable --
#   Reads what the worker has sent, for a slice of time at most; then
#   lets the window redraw before the next slice.  Returns nothing.
proc ::msqlbrowse::workerReadable {chan} {
    variable worker
    variable sliceMs
    set start [clock milliseconds]
    while {$chan eq $worker(chan)} {
        if {[catch {framing::receive $chan message} n] || $n < 0} {
            if {$chan eq $worker(chan) && ([catch {eof $chan} gone] || $gone)} {
                workerGone
            }
            return
        }
        workerMessage $message
        if {[clock milliseconds] - $start > $sliceMs} {
            # Idle first, so that the window redraws between slices.
            fileevent $chan readable {}
            after idle [list after 0 [list ::msqlbrowse::workerResume $chan]]
            return
        }
    }
}

# workerResume --
#   Reads on from the worker after a pause for the window.  Returns nothing.
proc ::msqlbrowse::workerResume {chan} {
    variable worker
    if {$chan eq $worker(chan)} {
        fileevent $chan readable [list ::msqlbrowse::workerReadable $chan]
    }
}

# workerGone --
#   The worker ended by itself (it couldn't start, or died): a query it
#   had is over with an error.  Returns nothing.
proc ::msqlbrowse::workerGone {} {
    variable query
    stopWorker
    if {$query(state) eq "running"} {
        set query(state) idle
        resetProgress
        setStatus "The query process ended unexpectedly; Run starts a new one" error
        updateButtons
    }
}

# workerMessage --
#   Acts on one message of the worker.  Messages of a query other than
#   the current one are old news and are dropped.  Returns nothing.
proc ::msqlbrowse::workerMessage {message} {
    variable query
    set args [lassign $message kind id]
    if {$kind in {ready connected}} {
        return
    }
    if {$kind eq "error" && $id eq "-"} {
        # The worker could not connect or load: queries can't run.
        setStatus [lindex $args 0] error
        if {$query(state) eq "running"} {
            set query(state) idle
            resetProgress
            updateButtons
        }
        stopWorker
        return
    }
    if {$id ne $query(id) || $query(state) ne "running"} {
        return
    }
    switch -- $kind {
        fields {
            lassign $args names tables types total
            startResult [headings $names $tables] $types $total
        }
        rows {
            addRows $args
        }
        end {
            lassign $args count ms
            set query(state) idle
            set query(ms) $ms
            resetProgress
            setStatus [format "%d row(s), %d column(s) in %.1f ms" \
                           $query(received) [llength $query(names)] $ms]
            updateButtons
        }
        done {
            lassign $args ms
            set query(state) idle
            set query(ms) $ms
            clearGrid
            resetProgress
            setStatus [format "Done in %.1f ms (no result set)" $ms]
            updateButtons
            # A table made or dropped shows in the tree at once.
            if {[regexp -nocase {^\s*(create|drop|alter)\s} $query(sql)]} {
                refreshTree
                setStatus [format "Done in %.1f ms (no result set)" $ms]
            }
        }
        error {
            lassign $args msg lost
            set query(state) idle
            resetProgress
            updateButtons
            if {$lost} {
                workerLost $msg
            } else {
                setStatus $msg error
            }
        }
    }
}

# workerLost --
#   The worker's connection is gone.  When the window's own is gone too,
#   the server is: the window says so and offers to connect again.  Else
#   only the worker's was closed (the server's idle time-out, say), and
#   the next query starts a new worker.  Returns nothing.
proc ::msqlbrowse::workerLost {msg} {
    variable conn
    stopWorker
    if {$conn ne "" && ([catch {msqlinfo $conn databases}] || ![handleAlive $conn])} {
        dropConnection "Connection lost"
        setStatus $msg error
        return
    }
    setStatus "$msg (the query's own connection; Run opens a new one)" error
}

# ---------------------------------------------------------------------------
# The tree of databases, tables and fields

# clearTree --
#   Removes every item of the tree.  Returns nothing.
proc ::msqlbrowse::clearTree {} {
    variable w
    variable node
    variable reopen
    # What was open comes back when the tree is filled again, after a
    # reconnect too.
    foreach spec [openItems] {
        if {$spec ni $reopen} {
            lappend reopen $spec
        }
    }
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
    variable reopen
    clearTree
    set open $reopen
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
        set reopen {}
        setStatus "[llength $dbs] database(s) on the server"
    }
    fitTree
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
        # A key shows by its icon too, when the Flags column has no room.
        set img [expr {[string is true -strict $pk] ? "::msqlbrowse::imgKey" : "::msqlbrowse::imgField"}]
        set f [$w(tree) insert $item end -text $n -image $img \
                   -values [list [typeText $t $l] [flagsText $nn $pk]]]
        set node($f) [list field $dbname $table $n]
    }
    fitTree
    return 1
}

# fitTree --
#   Gives each of the tree's columns the width of its widest text among
#   the items that show (a name with its indent and icon), and then
#   places the divider.  Returns the widths.
proc ::msqlbrowse::fitTree {} {
    variable w
    variable treeWidths
    set t $w(tree)
    if {![winfo exists $t]} {
        return $treeWidths
    }
    set font [styleFont Treeview TkDefaultFont]
    set headFont [styleFont Heading TkHeadingFont]
    set indent [ttk::style lookup Treeview -indent]
    if {![string is integer -strict $indent]} {
        set indent 20
    }
    # Text, icon and padding beside the indent of a level.
    set pad 16
    set widths [list [expr {[font measure $headFont Name] + $pad}] \
                    [expr {[font measure $headFont Type] + $pad}] \
                    [expr {[font measure $headFont Flags] + $pad}]]
    set level [list {} 1]
    while {[llength $level]} {
        set next {}
        foreach {parent depth} $level {
            foreach item [$t children $parent] {
                set need [expr {$depth * $indent + 12 + $pad + [font measure $font [$t item $item -text]]}]
                lset widths 0 [expr {max([lindex $widths 0], $need)}]
                set i 1
                foreach v [$t item $item -values] {
                    lset widths $i [expr {max([lindex $widths $i], [font measure $font $v] + $pad)}]
                    incr i
                }
                if {[$t item $item -open]} {
                    lappend next $item [expr {$depth + 1}]
                }
            }
        }
        set level $next
    }
    $t column #0 -width [lindex $widths 0]
    $t column type -width [lindex $widths 1]
    $t column flags -width [lindex $widths 2]
    set treeWidths $widths
    placeDivider
    return $widths
}

# styleFont --
#   Returns the font a ttk style draws with, or the fallback.
proc ::msqlbrowse::styleFont {style fallback} {
    set font [ttk::style lookup $style -font]
    return [expr {$font eq "" ? $fallback : $font}]
}

# placeDivider --
#   Puts the divider where the user left it, or else where the tree's
#   columns all fit, but never so far that the tree takes more than its
#   share (treeShare) or leaves the grid less than gridMin.  Then shows
#   the columns that fit: Flags, then Type, give way before the names.
#   Returns the divider's place.
proc ::msqlbrowse::placeDivider {} {
    variable w
    variable divider
    variable treeWidths
    variable treeShare
    variable gridMin
    if {![info exists w(pw)] || ![winfo exists $w(pw)]} {
        return 0
    }
    set total [winfo width $w(pw)]
    if {$total <= 1} {
        return 0
    }
    set left [winfo parent $w(tree)]
    set chrome [expr {[winfo reqwidth $left.ys] + 4}]
    set need [expr {[tcl::mathop::+ {*}$treeWidths] + $chrome}]
    if {$divider ne ""} {
        set pos $divider
    } else {
        set pos [expr {min($need, int($total * $treeShare))}]
    }
    set pos [expr {max(80, min($pos, $total - $gridMin))}]
    if {[$w(pw) sashpos 0] != $pos} {
        $w(pw) sashpos 0 $pos
    }
    # The columns that fit beside the names, which always show.
    set room [expr {$pos - $chrome}]
    lassign $treeWidths name type flags
    if {$name + $type + $flags <= $room} {
        set shown {type flags}
    } elseif {$name + $type <= $room} {
        set shown {type}
    } else {
        set shown {}
    }
    if {[$w(tree) cget -displaycolumns] ne $shown} {
        $w(tree) configure -displaycolumns $shown
    }
    return $pos
}

# placeDividerSoon --
#   Places the divider once the window has its new size.  Returns nothing.
proc ::msqlbrowse::placeDividerSoon {} {
    after cancel ::msqlbrowse::placeDivider
    after idle ::msqlbrowse::placeDivider
}

# dividerMoved --
#   The user let go of the divider: its place is theirs from now on, in
#   later runs too.  Returns nothing.
proc ::msqlbrowse::dividerMoved {} {
    variable w
    variable divider
    set pos [$w(pw) sashpos 0]
    if {$pos == $divider} {
        return
    }
    set divider $pos
    placeDivider
    saveLayout
}

# treeXScroll --
#   The tree's horizontal scroll command: the scroll bar shows only when
#   the names are wider than the tree.  Returns nothing.
proc ::msqlbrowse::treeXScroll {bar first last} {
    $bar set $first $last
    if {$first <= 0 && $last >= 1} {
        grid remove $bar
    } else {
        grid $bar
    }
}

# loadLayout --
#   Takes the divider's place from the layout file of an earlier run, if
#   there is one and it makes sense.  Returns nothing.
proc ::msqlbrowse::loadLayout {} {
    variable divider
    set path [files::configPath layout]
    if {[files::isLink $path] || ![file isfile $path]} {
        return
    }
    if {[catch {
        set f [open $path r]
        try {
            set text [read $f 4096]
        } finally {
            close $f
        }
    }]} {
        return
    }
    foreach line [split $text \n] {
        if {[regexp {^divider (\d{1,5})$} $line -> pos]} {
            set divider [scan $pos %d]
        }
    }
}

# saveLayout --
#   Writes the divider's place to the layout file.  Returns nothing; a
#   failure is shown in the status line.
proc ::msqlbrowse::saveLayout {} {
    variable divider
    set path [files::configPath layout]
    if {[catch {files::savePrivate $path "divider $divider\n"} msg]} {
        setStatus "cannot save the layout \"$path\": $msg" error
    }
}

# openItems --
#   Returns the {kind db ?table?} of every open item of the tree.
proc ::msqlbrowse::openItems {} {
    variable w
    variable node
    set open {}
    foreach item [array names node] {
        if {[$w(tree) exists $item] && [$w(tree) item $item -open]} {
            lappend open $node($item)
        }
    }
    return $open
}

# typeText --
#   Returns a field's type as it is written in SQL: char with its length.
proc ::msqlbrowse::typeText {type length} {
    return [expr {$type eq "char" ? "char($length)" : $type}]
}

# flagsText --
#   Returns a field's flags, "not null" and "key", as the tree shows them.
proc ::msqlbrowse::flagsText {notNull key} {
    set out {}
    foreach {flag text} [list $notNull "not null" $key key] {
        if {[string is boolean -strict $flag] && $flag} {
            lappend out $text
        }
    }
    return [join $out ", "]
}

# treeOpened --
#   Lists a table's fields when its item is opened.  Returns nothing.
proc ::msqlbrowse::treeOpened {} {
    variable w
    set item [$w(tree) focus]
    if {$item ne ""} {
        loadFields $item
    }
    # The item opens after this binding: fit what then shows.
    after idle ::msqlbrowse::fitTree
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

# ---------------------------------------------------------------------------
# Queries

# setQuery --
#   Replaces the text of the query editor.  Returns nothing.
proc ::msqlbrowse::setQuery {text} {
    variable w
    $w(query) delete 1.0 end
    $w(query) insert 1.0 $text
    $w(query) mark set insert end
}

# editorText --
#   Returns the editor's text as it is.
proc ::msqlbrowse::editorText {} {
    variable w
    return [$w(query) get 1.0 end-1c]
}

# queryText --
#   Returns the editor's statement with its terminator (";" or "\g") and
#   surrounding blanks removed: the server takes one bare statement.
proc ::msqlbrowse::queryText {} {
    set q [string trim [editorText]]
    while {[regsub {\s*(;|\\g)\s*$} $q "" q]} {}
    return $q
}

# runQuery --
#   Sends the editor's statement, in the selected database, to the
#   worker; its rows fill the grid as they come.  A query still running
#   is abandoned first.  Returns 1 when the statement went out, 0 when
#   there was nothing to send or no connection (the status line says so).
proc ::msqlbrowse::runQuery {} {
    variable conn
    variable db
    variable query
    variable worker
    variable w
    set q [queryText]
    if {$q eq ""} {
        setStatus "Nothing to run" error
        return 0
    }
    if {$conn eq ""} {
        setStatus "Not connected" error
        return 0
    }
    if {$query(state) eq "running"} {
        stopQuery quiet
    }
    if {$worker(chan) eq "" && ![guard startWorker]} {
        return 0
    }
    incr query(id)
    array set query [list sql $q state running names {} types {} total 0 received 0 ms 0]
    set saved [history::add $q]
    workerSend query $query(id) $db $q
    $w(progress) configure -mode indeterminate
    $w(progress) start 60
    setStatus [expr {$saved eq "" ? "Running..." : "Running... (history not saved: $saved)"}]
    updateButtons
    return 1
}

# stopQuery --
#   Ends the running query: its worker goes, the server frees the
#   statement, and the rows already in stay.  With "quiet" it leaves the
#   status line alone.  Returns nothing.
proc ::msqlbrowse::stopQuery {{how ""}} {
    variable query
    if {$query(state) ne "running"} {
        return
    }
    stopWorker
    set query(state) idle
    resetProgress
    if {$how ne "quiet"} {
        if {$query(names) eq {}} {
            setStatus "Stopped: the query was abandoned before it gave rows"
        } else {
            setStatus [format "Stopped: %d of %d rows shown" $query(received) $query(total)]
        }
    }
    updateButtons
}

# running --
#   Returns 1 while a query is on its way.
proc ::msqlbrowse::running {} {
    variable query
    return [expr {$query(state) eq "running"}]
}

# waitQuery --
#   Runs the event loop until the query has ended, or ms milliseconds have
#   passed.  Returns 1 when the query is over.
proc ::msqlbrowse::waitQuery {{ms 30000}} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {[running] && [clock milliseconds] < $deadline} {
        update
        after 5
    }
    update idletasks
    return [expr {![running]}]
}

# resetProgress --
#   Puts the progress bar back at rest.  Returns nothing.
proc ::msqlbrowse::resetProgress {} {
    variable w
    variable progress
    if {[info exists w(progress)] && [winfo exists $w(progress)]} {
        $w(progress) stop
        $w(progress) configure -mode determinate -maximum 1
    }
    set progress 0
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

# ---------------------------------------------------------------------------
# The results grid

# clearGrid --
#   Empties the results grid, rows and columns.  Returns nothing.
proc ::msqlbrowse::clearGrid {} {
    variable w
    variable result
    $w(grid) delete 0 end
    $w(grid) configure -columns {}
    array set result {names {} types {}}
}

# startResult --
#   Sets the grid's columns to a result's fields; its rows come after.
#   Returns nothing.
proc ::msqlbrowse::startResult {names types total} {
    variable w
    variable query
    variable result
    variable progress
    clearGrid
    set g $w(grid)
    set cols {}
    foreach name $names type $types {
        # An expression's name may span lines: a heading is one line.
        lappend cols 0 [oneLine $name] [expr {$type in {int real} ? "right" : "left"}]
    }
    $g configure -columns $cols
    set i 0
    foreach type $types {
        $g columnconfigure $i -sortmode command \
            -sortcommand [list ::msqlbrowse::compareCells $type] \
            -formatcommand ::msqlbrowse::cellText -labelalign left
        incr i
    }
    array set result [list names $names types $types]
    array set query [list names $names types $types total $total received 0]
    $w(progress) stop
    $w(progress) configure -mode determinate -maximum [expr {max($total, 1)}]
    set progress 0
}

# addRows --
#   Puts a batch of rows at the end of the grid, NULLs styled apart.  The
#   first batch sets the columns' widths.  Returns nothing.
proc ::msqlbrowse::addRows {rows} {
    variable w
    variable query
    variable progress
    variable nullMarker
    set g $w(grid)
    set first [$g size]
    $g insertlist end $rows
    set r $first
    foreach row $rows {
        foreach c [lsearch -all -exact $row $nullMarker] {
            $g cellconfigure $r,$c -foreground #8a8a8a -font ::msqlbrowse::nullFont
        }
        incr r
    }
    if {$first == 0} {
        fitColumns $rows
    }
    incr query(received) [llength $rows]
    setStatus [format "Loading %d of %d rows" $query(received) $query(total)]
    set progress $query(received)
}

# fitColumns --
#   Gives each column the width its heading and first values ask for,
#   within bounds; longer values end in an ellipsis, and the viewer shows
#   them whole.  Returns nothing.
proc ::msqlbrowse::fitColumns {rows} {
    variable w
    variable result
    set g $w(grid)
    set font [$g cget -font]
    set i 0
    foreach name $result(names) {
        set width [expr {[font measure [$g cget -labelfont] [oneLine $name]] + 24}]
        foreach row [lrange $rows 0 49] {
            set vw [font measure $font [cellText [lindex $row $i]]]
            if {$vw > $width} {
                set width $vw
            }
        }
        $g columnconfigure $i -width [expr {-min(max($width + 12, 48), 300)}]
        incr i
    }
}

# cellText --
#   Returns how the grid shows a value: NULL as the NULL text, line breaks
#   and tabs as visible marks, a very long value cut (the viewer and the
#   copies keep it whole).
proc ::msqlbrowse::cellText {value} {
    variable nullMarker
    variable nullShown
    if {$value eq $nullMarker} {
        return $nullShown
    }
    if {[string length $value] > 400} {
        set value "[string range $value 0 399]\u2026"
    }
    return [string map [list \r\n \u21b5 \n \u21b5 \r \u21b5 \t \u2192] $value]
}

# compareCells --
#   Orders two values of a column for sorting: numbers as numbers in int
#   and real columns, texts by their characters, and NULLs last whichever
#   way the column is sorted.  Returns -1, 0 or 1.
proc ::msqlbrowse::compareCells {type a b} {
    variable nullMarker
    variable sortOrder
    set an [expr {$a eq $nullMarker}]
    set bn [expr {$b eq $nullMarker}]
    if {$an || $bn} {
        # The sort reverses what this returns when it is decreasing.
        set r [expr {$an - $bn}]
        return [expr {$sortOrder eq "decreasing" ? -$r : $r}]
    }
    if {$type in {int real} && [string is double -strict $a] && [string is double -strict $b]} {
        return [expr {$a < $b ? -1 : ($a > $b ? 1 : 0)}]
    }
    return [string compare $a $b]
}

# sortColumn --
#   A click on a heading: sorts the grid by that column, ascending, or
#   descending when it was already sorted ascending by it.  Returns nothing.
proc ::msqlbrowse::sortColumn {g col} {
    variable sortOrder
    if {[running]} {
        setStatus "The rows are still coming: sort when the query has ended, or Stop it"
        return
    }
    set sortOrder [expr {[$g sortcolumn] == $col && [$g sortorder] eq "increasing"
                         ? "decreasing" : "increasing"}]
    # A result of many thousand rows takes a moment: say so first.
    setStatus "Sorting [$g size] row(s)..."
    update idletasks
    $g sortbycolumn $col -$sortOrder
    setStatus "Sorted by [$g columncget $col -title], [expr {$sortOrder eq "increasing" ? "ascending" : "descending"}]; NULLs last"
}

# gridRows --
#   Returns the grid's rows, as received, in the order shown.
proc ::msqlbrowse::gridRows {} {
    variable w
    return [$w(grid) get 0 end]
}

# selectedCells --
#   Returns the selected cells as {row {col ...}} pairs, rows in the
#   order shown and columns left to right.
proc ::msqlbrowse::selectedCells {} {
    variable w
    set byRow [dict create]
    foreach cell [$w(grid) curcellselection] {
        lassign [split $cell ,] r c
        dict lappend byRow $r $c
    }
    set out {}
    foreach r [lsort -integer [dict keys $byRow]] {
        lappend out $r [lsort -integer [dict get $byRow $r]]
    }
    return $out
}

# toClipboard --
#   Replaces the clipboard's text and says what was copied.  Returns the text.
proc ::msqlbrowse::toClipboard {text what} {
    clipboard clear
    clipboard append -- $text
    setStatus "Copied $what"
    return $text
}

# copySelection --
#   Copies the selected cells as tab-separated text, a line a row (just
#   the value when one cell is selected).  Returns the text.
proc ::msqlbrowse::copySelection {} {
    variable w
    variable nullMarker
    variable exportNull
    set rows {}
    set n 0
    foreach {r cols} [selectedCells] {
        lappend rows [lmap c $cols {$w(grid) getcells $r,$c}]
        incr n [llength $cols]
    }
    if {$n == 0} {
        setStatus "Nothing selected: click a cell, or drag over several"
        return ""
    }
    return [toClipboard [export::tsvText $rows $nullMarker $exportNull] "$n cell(s)"]
}

# copyRows --
#   Copies the whole rows that have a selected cell, tab-separated.
#   Returns the text.
proc ::msqlbrowse::copyRows {} {
    variable w
    variable nullMarker
    variable exportNull
    set rows [lmap {r cols} [selectedCells] {$w(grid) get $r}]
    if {[llength $rows] == 0} {
        setStatus "Nothing selected: click a cell of the row"
        return ""
    }
    return [toClipboard [export::tsvText $rows $nullMarker $exportNull] "[llength $rows] row(s)"]
}

# copyCell --
#   Copies the value of the active cell, whole.  Returns the text.
proc ::msqlbrowse::copyCell {} {
    variable w
    variable nullMarker
    variable exportNull
    if {[$w(grid) size] == 0} {
        setStatus "Nothing to copy"
        return ""
    }
    set v [$w(grid) getcells [$w(grid) index active],[$w(grid) columnindex active]]
    return [toClipboard [export::tsvText [list [list $v]] $nullMarker $exportNull] "1 cell"]
}

# exportCsv --
#   Writes the grid's result to a CSV file, rows in the order shown,
#   values as received, NULL as the chosen NULL text.  Returns the number
#   of rows written.
proc ::msqlbrowse::exportCsv {path} {
    variable result
    variable nullMarker
    variable exportNull
    set n [export::writeCsv $path $result(names) [gridRows] $nullMarker $exportNull]
    setStatus "Exported $n row(s) to $path"
    return $n
}

# exportDialog --
#   Asks for a file and exports the result to it.  Returns nothing.
proc ::msqlbrowse::exportDialog {} {
    variable result
    if {$result(names) eq {}} {
        setStatus "No result to export: run a query first" error
        return
    }
    set path [tk_getSaveFile -title "Export results as CSV" -defaultextension .csv \
                  -filetypes {{"CSV files" .csv} {"All files" *}}]
    if {$path ne ""} {
        guard {exportCsv $path}
    }
}

# openQueryFile --
#   Asks for a file of SQL, or takes the one given, and puts its text in
#   the editor.  Returns nothing.
proc ::msqlbrowse::openQueryFile {{path ""}} {
    if {$path eq ""} {
        set path [tk_getOpenFile -title "Open query file" \
                      -filetypes {{"SQL files" .sql} {"All files" *}}]
        if {$path eq ""} {
            return
        }
    }
    guard {
        set f [open $path r]
        try {
            fconfigure $f -encoding utf-8
            setQuery [read $f]
        } finally {
            close $f
        }
        setStatus "Opened $path"
    }
}

# showChart --
#   Opens the chart of the grid's result.  Returns the chart's window, or
#   "" when there is nothing to draw.
proc ::msqlbrowse::showChart {} {
    variable result
    variable nullMarker
    if {$result(names) eq {}} {
        setStatus "No result to chart: run a query first" error
        return ""
    }
    return [chart::open $result(names) $result(types) [gridRows] $nullMarker]
}

# ---------------------------------------------------------------------------
# The value viewer

# showValue --
#   Opens the viewer on the active cell: the value whole, multi-line and
#   however long, with its column and length.  Returns the viewer's path.
proc ::msqlbrowse::showValue {} {
    variable w
    set v .value
    if {![winfo exists $v]} {
        toplevel $v
        wm title $v "msqlbrowse: value"
        wm geometry $v 520x320
        ttk::label $v.what -anchor w -padding {6 4}
        text $v.text -wrap char -font TkFixedFont -yscrollcommand [list $v.ys set]
        ttk::scrollbar $v.ys -orient vertical -command [list $v.text yview]
        set b [ttk::frame $v.buttons -padding 4]
        ttk::checkbutton $b.wrap -text "Wrap lines" -variable ::msqlbrowse::valueWrap \
            -command {.value.text configure -wrap [expr {$::msqlbrowse::valueWrap ? "char" : "none"}]}
        ttk::button $b.copy -text "Copy" -command ::msqlbrowse::copyCell
        ttk::button $b.close -text "Close" -command [list destroy $v]
        pack $b.wrap -side left
        pack $b.close $b.copy -side right -padx 2
        grid $v.what - -sticky ew
        grid $v.text $v.ys -sticky nsew
        grid $b - -sticky ew
        grid rowconfigure $v 1 -weight 1
        grid columnconfigure $v 0 -weight 1
        set ::msqlbrowse::valueWrap 1
        bind $v <Escape> [list destroy $v]
    }
    fillValue
    raise $v
    return $v
}

# fillValue --
#   Shows the active cell's value in the viewer, if it is open.  Returns
#   the value shown (the NULL marker for a NULL).
proc ::msqlbrowse::fillValue {} {
    variable w
    variable result
    variable nullMarker
    set v .value
    if {![winfo exists $v]} {
        return ""
    }
    set g $w(grid)
    $v.text configure -state normal
    $v.text delete 1.0 end
    if {[$g size] == 0 || $result(names) eq {}} {
        $v.what configure -text "No value: run a query and pick a cell"
        $v.text configure -state disabled
        return ""
    }
    set r [$g index active]
    set c [$g columnindex active]
    set value [$g getcells $r,$c]
    set where "[oneLine [lindex $result(names) $c]] ([lindex $result(types) $c]), row [expr {$r + 1}] of [$g size]"
    if {$value eq $nullMarker} {
        $v.what configure -text "$where: NULL, no value"
        $v.text insert end "NULL" nullvalue
        $v.text tag configure nullvalue -foreground #8a8a8a -font ::msqlbrowse::nullFont
    } else {
        set lines [llength [split $value \n]]
        $v.what configure -text "$where: [string length $value] character(s), $lines line(s)"
        $v.text insert end $value
    }
    $v.text configure -state disabled
    return $value
}

# ---------------------------------------------------------------------------
# Query history

# recall --
#   Puts the previous (older) or next (newer) query of the history in the
#   editor; stepping past the newest brings back what was being written.
#   Returns nothing.
proc ::msqlbrowse::recall {direction} {
    setQuery [history::$direction [editorText]]
}

# historyMenu --
#   Fills the Query menu's history submenu with the newest queries.
#   Returns nothing.
proc ::msqlbrowse::historyMenu {m} {
    $m delete 0 end
    set entries [lreverse [history::entries]]
    if {[llength $entries] == 0} {
        $m add command -label "(no queries yet)" -state disabled
        return
    }
    foreach q [lrange $entries 0 14] {
        $m add command -label [historyLabel $q] -command [list ::msqlbrowse::setQuery $q]
    }
}

# oneLine --
#   Returns a text with each run of blanks and line breaks made one space.
proc ::msqlbrowse::oneLine {text} {
    return [regsub -all {\s+} $text " "]
}

# historyLabel --
#   Returns a query on one line, cut to a menu's width.
proc ::msqlbrowse::historyLabel {q} {
    set q [oneLine $q]
    return [expr {[string length $q] > 70 ? "[string range $q 0 68]\u2026" : $q}]
}

# showHistory --
#   Opens the history window: every query kept, newest first; Return or
#   a double-click puts one in the editor.  Returns the window's path.
proc ::msqlbrowse::showHistory {} {
    set h .history
    if {![winfo exists $h]} {
        toplevel $h
        wm title $h "msqlbrowse: history"
        wm geometry $h 560x300
        listbox $h.list -activestyle dotbox -font TkFixedFont \
            -yscrollcommand [list $h.ys set]
        ttk::scrollbar $h.ys -orient vertical -command [list $h.list yview]
        set b [ttk::frame $h.buttons -padding 4]
        ttk::button $b.use -text "Use" -command ::msqlbrowse::useHistory
        ttk::button $b.close -text "Close" -command [list destroy $h]
        pack $b.close $b.use -side right -padx 2
        grid $h.list $h.ys -sticky nsew
        grid $b - -sticky ew
        grid rowconfigure $h 0 -weight 1
        grid columnconfigure $h 0 -weight 1
        bind $h.list <Double-1> ::msqlbrowse::useHistory
        bind $h.list <Return> ::msqlbrowse::useHistory
        bind $h <Escape> [list destroy $h]
    }
    $h.list delete 0 end
    foreach q [lreverse [history::entries]] {
        $h.list insert end [historyLabel $q]
    }
    $h.list selection set 0
    $h.list activate 0
    focus $h.list
    raise $h
    return $h
}

# clearHistory --
#   Forgets every query of the history, in the file too.  Returns nothing.
proc ::msqlbrowse::clearHistory {} {
    set failed [history::clear]
    if {$failed ne ""} {
        setStatus $failed error
    } else {
        setStatus "History cleared"
    }
}

# useHistory --
#   Puts the query selected in the history window in the editor.
#   Returns nothing.
proc ::msqlbrowse::useHistory {} {
    set i [lindex [.history.list curselection] 0]
    if {$i eq ""} {
        return
    }
    setQuery [lindex [lreverse [history::entries]] $i]
    destroy .history
}

# ---------------------------------------------------------------------------
# Screenshot

# screenshot --
#   Writes a PNG of a toplevel of the browser (the main window by
#   default) to a file, with ImageMagick's import reading the window
#   straight from the X server.  Returns the path.  The X server gives
#   what is on the screen where the window is, so the window is raised
#   first: another program's window over it would be in the picture.
proc ::msqlbrowse::screenshot {path {top .}} {
    raise $top
    update idletasks
    update
    exec -ignorestderr import -window [outerWindow $top] png:$path
    return $path
}

# outerWindow --
#   Returns the X window that holds a toplevel and its menu bar: the menu
#   bar is not inside the toplevel but beside it, in the wrapper Tk makes
#   for it (or the window manager's frame around that).
proc ::msqlbrowse::outerWindow {{top .}} {
    set id [wm frame $top]
    # With no window manager the frame is the toplevel itself.
    if {$id == [winfo id $top] && ![catch {exec xwininfo -tree -id $id} tree]
            && [regexp -line {^\s*Parent window id: (0x[0-9a-fA-F]+)(.*)$} $tree -> parent rest]
            && ![string match "*the root window*" $rest]} {
        set id $parent
    }
    return $id
}

# ---------------------------------------------------------------------------
# The window

# makeImages --
#   Small icons for the tree, drawn here so the browser ships no images.
proc ::msqlbrowse::makeImages {} {
    foreach {name color} {imgDb #2f6fde imgTable #2e9a6a imgField #a3abb7 imgKey #d99a1c} {
        if {"::msqlbrowse::$name" ni [image names]} {
            image create photo ::msqlbrowse::$name -width 12 -height 12
        }
        ::msqlbrowse::$name blank
        ::msqlbrowse::$name put $color -to 1 2 11 11
    }
}

# buildMenus --
#   The menu bar: File, Edit, Query, View and Help, each entry with the
#   key that does the same.  Returns the menu bar's path.
proc ::msqlbrowse::buildMenus {} {
    variable w
    variable shortcuts
    set m [menu .menubar -tearoff 0]
    set w(menu) $m
    foreach {name label} {file File edit Edit query Query view View help Help} {
        menu $m.$name -tearoff 0
        $m add cascade -label $label -menu $m.$name -underline 0
    }
    $m.file add command -label "Connect" -command ::msqlbrowse::connect
    $m.file add command -label "Disconnect" -command ::msqlbrowse::disconnect
    $m.file add separator
    menuItem $m.file "Open query file..."
    menuItem $m.file "Export results as CSV..."
    menu $m.file.null -tearoff 0
    foreach {label value} {"Empty field" "" "NULL" "NULL" "\\N" "\\N"} {
        $m.file.null add radiobutton -label $label -value $value \
            -variable ::msqlbrowse::exportNull
    }
    $m.file add cascade -label "NULL in copies and exports" -menu $m.file.null
    $m.file add checkbutton -label "Guard formulas in CSV" \
        -variable ::msqlbrowse::export::guardFormulas
    $m.file add separator
    menuItem $m.file "Quit"

    menuItem $m.edit "Copy"
    menuItem $m.edit "Copy rows"
    $m.edit add command -label "Copy cell" -command ::msqlbrowse::copyCell
    $m.edit add separator
    menuItem $m.edit "View value"

    menuItem $m.query "Run"
    menuItem $m.query "Stop"
    $m.query add separator
    menuItem $m.query "Previous query"
    menuItem $m.query "Next query"
    menu $m.query.recent -tearoff 0 -postcommand [list ::msqlbrowse::historyMenu $m.query.recent]
    $m.query add cascade -label "Recent" -menu $m.query.recent
    menuItem $m.query "History..."
    $m.query add command -label "Clear history" -command ::msqlbrowse::clearHistory

    menuItem $m.view "Refresh"
    menuItem $m.view "Chart..."

    menuItem $m.help "Keyboard shortcuts"
    $m.help add command -label "About msqlbrowse" -command ::msqlbrowse::showAbout
    . configure -menu $m
    return $m
}

# menuItem --
#   Adds the entry of the shortcut table with this label to a menu, with
#   its key shown.  Returns nothing.
proc ::msqlbrowse::menuItem {menu label} {
    variable shortcuts
    foreach {key - text command} $shortcuts {
        if {$text eq $label} {
            $menu add command -label $label -command $command -accelerator [keyName $key]
            return
        }
    }
    error "no shortcut for the menu entry \"$label\""
}

# keyName --
#   Returns a binding's key as people write it: <Control-Return> as Ctrl+Return.
proc ::msqlbrowse::keyName {key} {
    set key [string trim $key <>]
    set mods ""
    if {[regsub {^Control-} $key "" key]} {
        set mods "Ctrl+"
    }
    if {[string length $key] == 1} {
        if {[string is upper $key]} {
            append mods "Shift+"
        }
        set key [string toupper $key]
    }
    return $mods$key
}

# bindShortcuts --
#   Binds every key of the shortcut table in the main window.  The editor
#   and the grid have bindings of their own for some of these keys (a new
#   line, a move, the text's own copy), which the shortcut overrides,
#   except Ctrl+C in the editor, which copies the editor's text.
#   Returns nothing.
proc ::msqlbrowse::bindShortcuts {} {
    variable w
    variable shortcuts
    set body [$w(grid) bodytag]
    foreach {key - - command} $shortcuts {
        if {$key in {<Control-c> <Control-C>}} {
            bind $body $key "$command; break"
            continue
        }
        bind . $key $command
        bind $w(query) $key "$command; break"
        bind $body $key "$command; break"
    }
    bind $w(query) <Control-KP_Enter> {::msqlbrowse::runQuery; break}
}

# shortcutsText --
#   Returns the keyboard shortcuts, a line each, as the help shows them.
proc ::msqlbrowse::shortcutsText {} {
    variable shortcuts
    set lines {}
    foreach {key menu text -} $shortcuts {
        lappend lines [format "%-16s %s: %s" [keyName $key] $menu $text]
    }
    lappend lines [format "%-16s %s" "Double-click" "a table in the tree: show its rows; a cell: view its value"] \
        [format "%-16s %s" "Click a heading" "sort by that column (again: the other way); NULLs stay last"]
    return [join $lines \n]
}

# showShortcuts --
#   Opens the help window with the keyboard shortcuts.  Returns its path.
proc ::msqlbrowse::showShortcuts {} {
    set h .shortcuts
    if {![winfo exists $h]} {
        toplevel $h
        wm title $h "msqlbrowse: keyboard shortcuts"
        text $h.text -font TkFixedFont -width 76 -height 18 -wrap none
        ttk::button $h.close -text "Close" -command [list destroy $h]
        pack $h.close -side bottom -anchor e -padx 6 -pady 4
        pack $h.text -fill both -expand 1
        $h.text insert end [shortcutsText]
        $h.text configure -state disabled
        bind $h <Escape> [list destroy $h]
    }
    raise $h
    return $h
}

# showAbout --
#   A short note on what the browser is.  Returns nothing.
proc ::msqlbrowse::showAbout {} {
    tk_messageBox -parent . -title "About msqlbrowse" -message "msqlbrowse" \
        -detail "A browser for mSQL servers, run by quorvWish through package Msqltcl [package provide Msqltcl].\nQueries run in a process of their own, so the window never waits for them."
}

# build --
#   Creates the window: the menu bar, the connection line, the tree, the
#   query editor, the results grid and the status line.  Returns nothing.
proc ::msqlbrowse::build {} {
    variable w
    variable nullShown
    theme::apply
    makeImages
    interp bgerror {} ::msqlbrowse::bgerror
    wm title . "msqlbrowse"
    wm minsize . 640 400
    ttk::style configure Error.TLabel -foreground #b00000
    ttk::style configure On.TLabel -foreground #1f6f1f
    ttk::style configure Off.TLabel -foreground #8a5a00
    ttk::style configure Null.TLabel -foreground #8a8a8a -font ::msqlbrowse::nullFont
    ttk::style configure Treeview -rowheight [expr {[font metrics TkDefaultFont -linespace] + 6}]
    if {"::msqlbrowse::nullFont" ni [font names]} {
        font create ::msqlbrowse::nullFont {*}[font actual TkDefaultFont] -slant italic
    }
    # A history that can't be read is left alone, not overwritten.
    set historyError ""
    if {[catch {history::load} msg]} {
        set historyError $msg
    }
    buildMenus

    # Connection line
    set c [ttk::frame .conn -padding {6 6 6 2}]
    ttk::label $c.hl -text "Host:"
    set w(host) [ttk::entry $c.host -width 7 -textvariable ::msqlbrowse::host]
    ttk::label $c.pl -text "Port:"
    set w(port) [ttk::entry $c.port -width 5 -textvariable ::msqlbrowse::port]
    ttk::label $c.sl -text "Socket:"
    set w(socket) [ttk::entry $c.socket -width 11 -textvariable ::msqlbrowse::socket]
    set w(connect) [ttk::button $c.connect -text "Connect" -width 10 \
                        -command ::msqlbrowse::toggleConnection]
    set w(conninfo) [ttk::label $c.state -textvariable ::msqlbrowse::connState]
    grid $c.hl $c.host $c.pl $c.port $c.sl $c.socket $c.connect $c.state -padx 2 -sticky w
    grid configure $c.state -sticky ew
    grid columnconfigure $c 7 -weight 1
    foreach e {host port socket} {
        bind $w($e) <Return> ::msqlbrowse::connect
    }

    set pw [ttk::panedwindow .pw -orient horizontal]

    # Tree of databases, tables and fields
    set left [ttk::frame $pw.left]
    set lt [ttk::frame $left.bar]
    ttk::label $lt.l -text "Databases" -style Title.TLabel
    set w(refresh) [ttk::button $lt.refresh -text "Refresh" \
                        -command ::msqlbrowse::refreshTree]
    pack $lt.l -side left -padx 4
    pack $lt.refresh -side right
    set w(tree) [ttk::treeview $left.tree -columns {type flags} \
                     -selectmode browse -yscrollcommand [list $left.ys set] \
                     -xscrollcommand [list ::msqlbrowse::treeXScroll $left.xs]]
    ttk::scrollbar $left.ys -orient vertical -command [list $w(tree) yview]
    set w(treexs) [ttk::scrollbar $left.xs -orient horizontal -command [list $w(tree) xview]]
    $w(tree) heading #0 -text "Name" -anchor w
    # Each column is as wide as its widest text (see fitTree): none
    # stretches, so none is ever squeezed.
    $w(tree) column #0 -width 120 -minwidth 40 -stretch 0
    foreach {col text} {type Type flags Flags} {
        $w(tree) heading $col -text $text -anchor w
        $w(tree) column $col -width 60 -minwidth 30 -stretch 0 -anchor w
    }
    $w(tree) tag configure placeholder -foreground $theme::colour(muted)
    grid $lt - -sticky ew -pady {0 4}
    grid $w(tree) $left.ys -sticky nsew
    grid $left.xs -sticky ew
    grid remove $left.xs
    grid rowconfigure $left 1 -weight 1
    grid columnconfigure $left 0 -weight 1
    bind $w(tree) <<TreeviewOpen>> ::msqlbrowse::treeOpened
    bind $w(tree) <<TreeviewClose>> {after idle ::msqlbrowse::fitTree}
    bind $w(tree) <<TreeviewSelect>> ::msqlbrowse::treeSelected
    bind $w(tree) <Double-1> ::msqlbrowse::treeActivated
    bind $w(tree) <Return> ::msqlbrowse::treeActivated

    # Query editor over the results grid
    set right [ttk::panedwindow $pw.right -orient vertical]
    set top [ttk::frame $right.top]
    set bar [ttk::frame $top.bar]
    ttk::label $bar.dl -text "Database:"
    set w(dbsel) [ttk::combobox $bar.db -width 10 -textvariable ::msqlbrowse::db -state readonly]
    set w(run) [ttk::button $bar.run -text "Run" -width 5 -style Accent.TButton \
                    -command ::msqlbrowse::runQuery]
    set w(stop) [ttk::button $bar.stop -text "Stop" -width 5 -command ::msqlbrowse::stopQuery]
    set w(progress) [ttk::progressbar $bar.progress -length 40 -mode determinate \
                         -maximum 1 -variable ::msqlbrowse::progress]
    pack $bar.dl $bar.db $bar.run $bar.stop -side left -padx 2
    pack $w(progress) -side left -padx 2 -fill x -expand 1
    set w(query) [text $top.query -height 4 -width 30 -wrap word -undo 1 \
                      -font TkFixedFont -yscrollcommand [list $top.ys set]]
    ttk::scrollbar $top.ys -orient vertical -command [list $w(query) yview]
    grid $bar - -sticky ew -pady {0 2}
    grid $w(query) $top.ys -sticky nsew
    grid rowconfigure $top 1 -weight 1
    grid columnconfigure $top 0 -weight 1
    bind $w(dbsel) <<ComboboxSelected>> {::msqlbrowse::selectDb $::msqlbrowse::db}

    set bottom [ttk::frame $right.bottom]
    set w(grid) [tablelist::tablelist $bottom.grid -columns {} -stretch {} \
                     -selecttype cell -selectmode extended -exportselection 0 \
                     -labelcommand ::msqlbrowse::sortColumn -snipstring \u2026 \
                     -showseparators 1 -width 30 -height 6 {*}[theme::gridOptions] \
                     -xscrollcommand [list $bottom.xs set] \
                     -yscrollcommand [list $bottom.ys set]]
    ttk::scrollbar $bottom.ys -orient vertical -command [list $w(grid) yview]
    ttk::scrollbar $bottom.xs -orient horizontal -command [list $w(grid) xview]
    grid $w(grid) $bottom.ys -sticky nsew
    grid $bottom.xs -sticky ew
    grid rowconfigure $bottom 0 -weight 1
    grid columnconfigure $bottom 0 -weight 1
    set body [$w(grid) bodytag]
    bind $body <Double-1> {after idle ::msqlbrowse::showValue}
    bind $body <Return> ::msqlbrowse::showValue
    bind $w(grid) <<TablelistSelect>> ::msqlbrowse::fillValue

    $right add $top -weight 1
    $right add $bottom -weight 3
    # The tree keeps the width it asks for; the grid takes what is left.
    $pw add $left -weight 0
    $pw add $right -weight 1
    set w(pw) $pw
    loadLayout
    # Only the divider is the panedwindow's own: a release on it is a drag.
    bind $pw <ButtonRelease-1> {after idle ::msqlbrowse::dividerMoved}
    bind $pw <Configure> ::msqlbrowse::placeDividerSoon

    # Status line, with what a NULL looks like in the grid
    set s [ttk::frame .statusbar]
    set w(status) [ttk::label $s.status -textvariable ::msqlbrowse::status \
                       -padding {6 2} -anchor w -width 1]
    set w(legend) [ttk::frame $s.legend]
    ttk::label $s.legend.null -text $nullShown -style Null.TLabel
    ttk::label $s.legend.text -text "= NULL, no value"
    pack $s.legend.null $s.legend.text -side left
    grid $w(status) $w(legend) -sticky ew
    grid configure $w(legend) -padx 6
    grid columnconfigure $s 0 -weight 1

    grid .conn -sticky ew
    grid .pw -sticky nsew -padx 4
    grid $s -sticky ew
    grid rowconfigure . 1 -weight 1
    grid columnconfigure . 0 -weight 1
    wm protocol . WM_DELETE_WINDOW ::msqlbrowse::quit
    bindShortcuts
    updateButtons
    setStatus "Ctrl+Return runs the query; double-click a table to see its rows; F1 lists the keys"
    if {$historyError ne ""} {
        setStatus $historyError error
    }
}

# quit --
#   Closes the connection and the window; ends the program when the
#   browser is the program.  Returns nothing.
proc ::msqlbrowse::quit {} {
    variable standalone
    stopQuery quiet
    disconnect
    stopWorker
    if {$standalone} {
        exit 0
    }
    destroy .
}

# The version of the whole system, the one msqlsh and msqlgate print.
set ::msqlbrowse::version 1.0.0

# usage --
#   Returns the command line summary.
proc ::msqlbrowse::usage {} {
    return "usage: msqlbrowse ?--host H? ?--port N? ?--socket PATH? ?--db NAME? ?--query SQL? ?--screenshot FILE? ?--version?"
}

# helpText --
#   The usage line and one line on each option, for --help.
proc ::msqlbrowse::helpText {} {
    return "[usage]

  --host H           the server's host, over TCP (default: \$MSQLBROWSE_HOST, else the local socket)
  --port N           the server's TCP port (default: \$MSQL_TCP_PORT, else the client's own)
  --socket PATH      the local server's socket (default: \$MSQL_UNIX_PORT, else /tmp/msql.sock)
  --db NAME          the database to open
  --query SQL        a query to put in the editor and run
  --screenshot FILE  run the query, write the window as a PNG to FILE and exit
  --help, -h         print this and exit
  --version          print msqlbrowse's version and exit

The queries run in a tclsh of their own (\$MSQLBROWSE_TCLSH, else tclsh8.6 on
the path); the query history is kept in \$XDG_CONFIG_HOME/msqlbrowse/history
(default ~/.config/msqlbrowse/history).  F1 in the window lists the keys."
}

# parseArgs --
#   Reads the command line into an option dictionary; unknown options are
#   an error.  Returns the dictionary.
proc ::msqlbrowse::parseArgs {argv} {
    set opts [dict create host "" port "" socket "" db "" query "" screenshot "" help 0 version 0]
    if {[info exists ::env(MSQLBROWSE_HOST)]} {
        dict set opts host $::env(MSQLBROWSE_HOST)
    }
    while {[llength $argv] > 0} {
        set argv [lassign $argv opt]
        switch -- $opt {
            --host - --port - --socket - --db - --query - --screenshot {
                if {[llength $argv] == 0} {
                    error "option $opt needs a value\n[usage]"
                }
                set argv [lassign $argv value]
                dict set opts [string range $opt 2 end] $value
            }
            -h - --help {
                dict set opts help 1
            }
            --version {
                dict set opts version 1
            }
            default {
                error "unknown option \"$opt\"\n[usage]"
            }
        }
    }
    set port [dict get $opts port]
    if {$port ne "" && !([string is digit -strict $port] && $port > 0 && $port < 65536)} {
        error "--port must be a number from 1 to 65535, not \"$port\"\n[usage]"
    }
    return $opts
}

# main --
#   Builds the window, connects as the command line says and, for a
#   screenshot run, runs the query, writes the picture and exits.
#   Returns nothing.
proc ::msqlbrowse::main {argv} {
    variable host
    variable port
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
    if {[dict get $opts version]} {
        puts "msqlbrowse (quorvWish) $::msqlbrowse::version"
        exit 0
    }
    set standalone 1
    set host [dict get $opts host]
    set port [dict get $opts port]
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
            set ok [expr {[runQuery] && [waitQuery [expr {$screenshotMs - 5000}]]
                          && [$::msqlbrowse::w(status) cget -style] ne "Error.TLabel"}]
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
    stopWorker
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
            fitTree
            return
        }
    }
}

if {[::msqlbrowse::isMain]} {
    ::msqlbrowse::main $::argv
}
