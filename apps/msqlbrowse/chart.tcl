# msqlbrowse/chart.tcl: the chart window of msqlbrowse.
#
# Draws a query result as lines, bars or points in a toplevel .chart,
# with Plotchart.  The browser hands over the result as it holds it:
# column headings, each column's type as Msqltcl names it (int, char,
# real, ...), the rows as lists of strings and the marker its handle reads
# NULL as.
#
#   ::msqlbrowse::chart::open names types rows marker
#   ::msqlbrowse::chart::draw ?-x COL? ?-y {COL ...}? ?-kind lines|bars|points?
#   ::msqlbrowse::chart::save path
#   ::msqlbrowse::chart::state
#
# Sourcing this file only defines the procedures; open builds the window.

package require Tk 8.6
package require Plotchart
source [file join [file dirname [info script]] files.tcl]

namespace eval ::msqlbrowse::chart {
    variable top .chart
    variable w                  ;# widget paths by role
    variable cols {}            ;# column labels: the headings, repeats numbered
    variable types {}           ;# each column's type
    variable rows {}
    variable marker ""          ;# a value equal to it is NULL
    variable xChoice ""         ;# column label of x
    variable yChoice {}         ;# column labels of the y series
    variable kindChoice lines
    variable kinds {lines bars points}
    variable status ""
    variable drawn {}           ;# what the canvas shows, see state
    variable pending ""         ;# after id of a redraw waiting for a resize to settle
    variable idle ""            ;# after id of a redraw after a change of choice
    variable maxPoints 2000     ;# more than this is thinned out, not drawn
    variable labelChars 14      ;# x labels longer than this are cut short
    variable resizeMs 150
    # Distinct at a glance, and readable on white.
    variable palette {#1f77b4 #d62728 #2ca02c #ff7f0e #9467bd
                      #8c564b #e377c2 #17becf #7f7f7f #bcbd22}
    array set w {}
}

# ---------------------------------------------------------------------------
# Values and scales

# number --
#   Returns a value as a double when it is a finite decimal number, else
#   "".  Tcl's own reading would take 010 as octal and 0x10, Inf or NaN as
#   numbers, none of which a database column means.
proc ::msqlbrowse::chart::number {v} {
    if {![string is double -strict $v]
        || ![regexp {^\s*[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?\s*$} $v]} {
        return ""
    }
    scan $v %g d
    if {!($d > -Inf && $d < Inf)} {
        return ""
    }
    return $d
}

# niceScale --
#   Returns {min max step} for an axis covering lo..hi (lo <= hi): a step
#   of 1, 2 or 5 times a power of ten, about five steps, min and max on
#   steps.  One value, or values too close to step between as doubles,
#   get a range around them, so that the axis never has a zero step.
proc ::msqlbrowse::chart::niceScale {lo hi} {
    set big [expr {max(abs($lo), abs($hi))}]
    if {$hi - $lo <= $big * 1e-9} {
        set mid [expr {$lo / 2.0 + $hi / 2.0}]
        set pad [expr {$mid == 0 ? 1.0 : abs($mid) * 0.1}]
        set lo [expr {$mid - $pad}]
        set hi [expr {$mid + $pad}]
    }
    # Divided first, so that a range near the largest double stays finite.
    set raw [expr {$hi / 5.0 - $lo / 5.0}]
    set mag [expr {10.0 ** floor(log10($raw))}]
    foreach m {1 2 5 10} {
        if {$raw <= $m * $mag * (1 + 1e-9)} {
            break
        }
    }
    set step [expr {$m * $mag}]
    set min [expr {floor($lo / $step) * $step}]
    set max [expr {ceil($hi / $step) * $step}]
    # Rounding out past the largest double would leave the axis endless.
    if {!($min > -Inf)} {
        set min $lo
    }
    if {!($max < Inf)} {
        set max $hi
    }
    return [list $min $max $step]
}

# paddedScale --
#   Returns {min max step} for an axis over a list of values, with a
#   little room beyond the extremes: Plotchart masks what lies outside the
#   plot area, and a point on its edge would be cut in half.
#   With whole set, the values are integers and so are the ticks.
proc ::msqlbrowse::chart::paddedScale {values {whole 0}} {
    set lo [tcl::mathfunc::min {*}$values]
    set hi [tcl::mathfunc::max {*}$values]
    set pad [expr {$hi / 50.0 - $lo / 50.0}]
    lassign [niceScale [expr {$lo - $pad}] [expr {$hi + $pad}]] min max step
    if {$whole && $step < 1} {
        set min [expr {floor($min)}]
        set max [expr {ceil($max)}]
        set step 1.0
    }
    return [list $min $max $step]
}

# shortLabel --
#   Returns a value cut to labelChars characters, so that one long text
#   does not crowd out the other labels.
proc ::msqlbrowse::chart::shortLabel {v} {
    variable labelChars
    if {[string length $v] > $labelChars} {
        return "[string range $v 0 [expr {$labelChars - 2}]]\u2026"
    }
    return $v
}

# labelStride --
#   Returns every how many of n evenly spaced slots across width pixels a
#   label fits, the labels being the texts given.  With round set, the
#   stride is 1, 2 or 5 times a power of ten.
proc ::msqlbrowse::chart::labelStride {labels n width {round 0}} {
    set widest 0
    foreach l $labels {
        set widest [expr {max($widest, [font measure TkDefaultFont $l])}]
    }
    set gap [expr {2 * [font measure TkDefaultFont 0]}]
    set need [expr {max(1, int(ceil($n * double($widest + $gap) / max($width, 1))))}]
    if {!$round} {
        return $need
    }
    for {set p 1} {1} {set p [expr {$p * 10}]} {
        foreach m {1 2 5} {
            if {$m * $p >= $need} {
                return [expr {$m * $p}]
            }
        }
    }
}

# ---------------------------------------------------------------------------
# Columns

# columnIndex --
#   Returns the index of a column given by its label, or raises an error
#   naming the columns there are.
proc ::msqlbrowse::chart::columnIndex {label} {
    variable cols
    set i [lsearch -exact $cols $label]
    if {$i < 0} {
        return -code error "no column \"$label\" in the result: the columns are [join $cols {, }]"
    }
    return $i
}

# isNumericType --
#   Returns 1 for the column types whose values are numbers.
proc ::msqlbrowse::chart::isNumericType {type} {
    return [expr {$type in {int real}}]
}

# numericColumns --
#   Returns the labels of the int and real columns, in result order.
proc ::msqlbrowse::chart::numericColumns {} {
    variable cols
    variable types
    set out {}
    foreach c $cols t $types {
        if {[isNumericType $t]} {
            lappend out $c
        }
    }
    return $out
}

# uniqueLabels --
#   Returns the headings with a repeated one numbered ("id (2)"), so that
#   a join's two id columns can each be chosen by name.
proc ::msqlbrowse::chart::uniqueLabels {names} {
    set out {}
    foreach n $names {
        set label $n
        for {set k 2} {$label in $out} {incr k} {
            set label "$n ($k)"
        }
        lappend out $label
    }
    return $out
}

# defaultChoices --
#   Sets the choices a new result starts with: x the first column, y the
#   first numeric column other than x (else the first numeric), lines.
#   Returns nothing.
proc ::msqlbrowse::chart::defaultChoices {} {
    variable cols
    variable xChoice
    variable yChoice
    variable kindChoice
    set xChoice [lindex $cols 0]
    set numeric [numericColumns]
    set others [lsearch -all -inline -exact -not $numeric $xChoice]
    if {![llength $others]} {
        set others $numeric
    }
    set yChoice [lrange $others 0 0]
    set kindChoice lines
}

# ---------------------------------------------------------------------------
# The data to draw

# collect --
#   Sorts the result into what the current choices plot.  Returns a dict:
#     mode     numeric (x is a number), rows (x is the row order, labelled
#              with the values) or labels (bars, one per row, in row order)
#     series   per y column, a list of {x y} pairs (x: the number or the
#              position); rows skipped for that column are left out
#     labels   the x value of each position, for rows and labels modes
#     bars     labels mode: per y column the values by position, "" for
#              a skipped value
#     points   how many points are drawn, all series together
#     skipped  how many were left out for a NULL or a non-number
#     stride   1, or n when only every nth row is drawn
#     total    the points there were before thinning
proc ::msqlbrowse::chart::collect {} {
    variable rows
    variable types
    variable marker
    variable xChoice
    variable yChoice
    variable kindChoice
    variable maxPoints
    set xi [columnIndex $xChoice]
    set yis [lmap c $yChoice {columnIndex $c}]
    set ny [llength $yis]

    if {$kindChoice eq "bars"} {
        set mode labels
    } elseif {[isNumericType [lindex $types $xi]]} {
        set mode numeric
        foreach row $rows {
            set v [lindex $row $xi]
            if {$v ne $marker && [number $v] eq ""} {
                # One text in a number column: x is taken as text.
                set mode rows
                break
            }
        }
    } else {
        set mode rows
    }

    # kept: per row with a point, {x label y1 y2 ...}, "" for a skipped y.
    set kept {}
    set skipped 0
    set total 0
    foreach row $rows {
        set xv [lindex $row $xi]
        if {$xv eq $marker} {
            incr skipped $ny
            continue
        }
        set ys {}
        set good 0
        foreach yi $yis {
            set yv [lindex $row $yi]
            set y [expr {$yv eq $marker ? "" : [number $yv]}]
            if {$y eq ""} {
                incr skipped
            } else {
                incr good
            }
            lappend ys $y
        }
        if {!$good} {
            continue
        }
        incr total $good
        set x [expr {$mode eq "numeric" ? [number $xv] : [llength $kept] + 1}]
        lappend kept [list $x $xv {*}$ys]
    }
    set labels [lmap k $kept {lindex $k 1}]

    set stride 1
    if {$total > $maxPoints} {
        set stride [expr {($total + $maxPoints - 1) / $maxPoints}]
        set thin {}
        for {set i 0} {$i < [llength $kept]} {incr i $stride} {
            lappend thin [lindex $kept $i]
        }
        set kept $thin
    }
    if {$mode eq "numeric"} {
        set kept [lsort -real -index 0 $kept]
    }

    set series {}
    set bars {}
    set points 0
    for {set s 0} {$s < $ny} {incr s} {
        set pts {}
        set col {}
        foreach k $kept {
            set y [lindex $k [expr {$s + 2}]]
            lappend col $y
            if {$y ne ""} {
                lappend pts [list [lindex $k 0] $y]
            }
        }
        incr points [llength $pts]
        lappend series $pts
        lappend bars $col
    }
    if {$mode eq "labels"} {
        set labels [lmap k $kept {lindex $k 1}]
    }
    return [dict create mode $mode series $series labels $labels bars $bars \
                points $points skipped $skipped stride $stride total $total]
}

# ---------------------------------------------------------------------------
# Drawing

# canvasSize --
#   Returns {width height} of the canvas: as shown, or as requested while
#   it is not yet on the screen.
proc ::msqlbrowse::chart::canvasSize {c} {
    set cw [winfo width $c]
    set ch [winfo height $c]
    if {$cw < 10 || $ch < 10} {
        set cw [$c cget -width]
        set ch [$c cget -height]
    }
    return [list $cw $ch]
}

# tagNew --
#   Puts a tag on every item of the canvas made after the item mark (item
#   ids only grow), so that a series' items are found by a name of ours.
#   Returns the highest item id now on the canvas.
proc ::msqlbrowse::chart::tagNew {c mark tag} {
    set top $mark
    foreach id [$c find all] {
        if {$id > $mark} {
            $c addtag $tag withtag $id
            set top [expr {max($top, $id)}]
        }
    }
    return $top
}

# lastItem --
#   Returns the highest item id on the canvas, 0 when it is empty.
proc ::msqlbrowse::chart::lastItem {c} {
    set top 0
    foreach id [$c find all] {
        set top [expr {max($top, $id)}]
    }
    return $top
}

# render --
#   Clears the canvas and draws the result with the current choices;
#   the status line says what was drawn or why nothing was.  Returns the
#   number of points drawn.
proc ::msqlbrowse::chart::render {} {
    variable w
    variable rows
    variable types
    variable xChoice
    variable yChoice
    variable kindChoice
    variable palette
    variable maxPoints
    variable drawn
    variable pending
    after cancel $pending
    set pending ""
    set c $w(canvas)
    # Plotchart keeps what it knows of a plot per canvas; a new plot on
    # the same canvas must start from nothing.
    ::Plotchart::clearcanvas $c
    set tags {}
    for {set s 0} {$s < [llength $yChoice]} {incr s} {
        lappend tags chart:y$s
    }
    set drawn [dict create x $xChoice y $yChoice kind $kindChoice points 0 \
                   skipped 0 canvas $c series $tags mode "" stride 1 \
                   size [canvasSize $c] message ""]
    if {![llength [numericColumns]]} {
        return [finish "No numeric column to plot: y takes a column of type int or real, and this result has none."]
    }
    if {![llength $rows]} {
        return [finish "The result has no rows: nothing to plot."]
    }
    set data [collect]
    dict with data {}
    dict set drawn mode $mode
    dict set drawn stride $stride
    dict set drawn skipped $skipped
    set counts "$points point[expr {$points == 1 ? "" : "s"}], $skipped skipped (NULL or not a number)"
    if {$points == 0} {
        return [finish "$counts: nothing to plot."]
    }

    lassign [canvasSize $c] cw ch
    # Plotchart leaves about eight characters left and four right of the axes.
    set plotWidth [expr {$cw - 12 * [font measure TkDefaultFont 0]}]
    set title "[join $yChoice {, }] by $xChoice"
    set multi [expr {[llength $yChoice] > 1}]
    if {$mode eq "labels"} {
        set n [llength $labels]
        set shown [lmap l $labels {shortLabel $l}]
        set every [labelStride $shown $n $plotWidth]
        set i -1
        set shown [lmap l $shown {if {[incr i] % $every} {string cat} {set l}}]
        set lo 0.0
        set hi 0.0
        foreach col $bars {
            foreach y $col {
                if {$y ne ""} {
                    set lo [expr {min($lo, $y)}]
                    set hi [expr {max($hi, $y)}]
                }
            }
        }
        set p [::Plotchart::createBarchart $c $shown [niceScale $lo $hi] [llength $yChoice]]
        $p yconfig -format %.10g
        set mark [lastItem $c]
        set i 0
        foreach col $bars tag $tags {
            set colour [lindex $palette [expr {$i % [llength $palette]}]]
            incr i
            $p plot $tag $col [lrepeat [llength $col] $colour]
            set mark [tagNew $c $mark $tag]
            # A NULL would be drawn as a bar of height 0: there is no bar.
            set rects {}
            foreach id [lsort -integer [$c find withtag $tag]] {
                if {[$c type $id] eq "rectangle"} {
                    lappend rects $id
                }
            }
            foreach y $col id $rects {
                if {$y eq "" && $id ne ""} {
                    $c delete $id
                } elseif {$id ne ""} {
                    # Flat bars: a black outline is all one sees of a thin one.
                    $c itemconfigure $id -outline ""
                }
            }
        }
    } else {
        set xs {}
        set ys {}
        foreach pts $series {
            foreach pt $pts {
                lappend xs [lindex $pt 0]
                lappend ys [lindex $pt 1]
            }
        }
        if {$mode eq "numeric"} {
            set xscale [paddedScale $xs [expr {[lindex $types [columnIndex $xChoice]] eq "int"}]]
        } else {
            set n [llength $labels]
            set every [labelStride [lmap l $labels {shortLabel $l}] $n $plotWidth 1]
            set xscale [list 0.5 [expr {$n + 0.5}] $every]
        }
        set whole 1
        foreach col $yChoice {
            if {[lindex $types [columnIndex $col]] ne "int"} {
                set whole 0
            }
        }
        set yscale [paddedScale $ys $whole]
        set p [::Plotchart::createXYPlot $c $xscale $yscale]
        # Tick values are round: ten digits show them, where the double's
        # own form would print 900000000000000.0.
        $p yconfig -format %.10g
        if {$mode eq "numeric"} {
            $p xconfig -format %.10g
        }
        if {$mode eq "rows"} {
            relabel $c $labels
        }
        set mark [lastItem $c]
        set i 0
        foreach pts $series tag $tags {
            set colour [lindex $palette [expr {$i % [llength $palette]}]]
            incr i
            # A line needs two points; one point is shown as a dot.
            if {$kindChoice eq "lines" && [llength $pts] > 1} {
                $p dataconfig $tag -colour $colour -type line -width 2
            } else {
                $p dataconfig $tag -colour $colour -type symbol -symbol dot -radius 3
            }
            # Every point gets its symbol (Plotchart's default thins them).
            $p plotlist $tag [lmap pt $pts {lindex $pt 0}] [lmap pt $pts {lindex $pt 1}] 1
            set mark [tagNew $c $mark $tag]
        }
    }
    if {$multi} {
        # Plotchart spaces the entries for a smaller font than Tk's.
        $p legendconfig -spacing [expr {[font metrics TkTextFont -linespace] + 2}]
        foreach tag $tags col $yChoice {
            $p legend $tag $col
        }
    }
    $p title $title
    if {$mode eq "rows"} {
        $p xtext "$xChoice (in row order)"
    } else {
        $p xtext $xChoice
    }

    dict set drawn points $points
    set text $counts
    if {$mode eq "rows"} {
        append text "; x: the rows in result order, labelled with $xChoice"
    }
    if {$stride > 1} {
        append text "; of $total points, one row in $stride is shown (at most $maxPoints are drawn)"
    }
    return [finish $text $points]
}

# relabel --
#   Turns the numbers under the ticks of an x axis of row positions into
#   the x values at those positions.  Returns nothing.
proc ::msqlbrowse::chart::relabel {c labels} {
    foreach id [$c find withtag xaxis] {
        if {[$c type $id] ne "text"} {
            continue
        }
        set t [$c itemcget $id -text]
        if {[string is integer -strict $t] && $t >= 1 && $t <= [llength $labels]} {
            $c itemconfigure $id -text [shortLabel [lindex $labels $t-1]]
        } else {
            $c itemconfigure $id -text ""
        }
    }
}

# finish --
#   Records the status text of a drawing and shows it.  Returns points.
proc ::msqlbrowse::chart::finish {text {points 0}} {
    variable drawn
    dict set drawn message $text
    setStatus $text
    return $points
}

# setStatus --
#   Shows a text in the window's status line; kind "error" in red.
#   Returns nothing.
proc ::msqlbrowse::chart::setStatus {text {kind info}} {
    variable status
    variable w
    set status $text
    if {[info exists w(status)] && [winfo exists $w(status)]} {
        $w(status) configure -foreground [expr {$kind eq "error" ? "#b00000" : ""}]
    }
}

# guard --
#   Runs a script from a binding or a button; an error goes to the status
#   line, not to a dialog.  Returns nothing.
proc ::msqlbrowse::chart::guard {script} {
    if {[catch {uplevel 1 $script} msg] == 1} {
        setStatus $msg error
    }
}

# ---------------------------------------------------------------------------
# The window

# build --
#   Creates the toplevel: the choices above, the y columns beside the
#   canvas, the status line and the buttons below.  Returns nothing.
proc ::msqlbrowse::chart::build {} {
    variable top
    variable w
    variable kinds
    toplevel $top
    wm title $top "msqlbrowse: chart"
    wm protocol $top WM_DELETE_WINDOW ::msqlbrowse::chart::closeWindow

    set f [ttk::frame $top.ctl -padding {6 6 6 2}]
    ttk::label $f.xl -text "X:"
    set w(x) [ttk::combobox $f.x -state readonly -width 18 \
                  -textvariable ::msqlbrowse::chart::xChoice]
    ttk::label $f.kl -text "Chart:"
    set kb {}
    foreach k $kinds {
        lappend kb [ttk::radiobutton $f.k$k -text $k -value $k \
                        -variable ::msqlbrowse::chart::kindChoice \
                        -command ::msqlbrowse::chart::choiceChanged]
    }
    set w(draw) [ttk::button $f.draw -text "Draw" \
                     -command {::msqlbrowse::chart::guard ::msqlbrowse::chart::render}]
    grid $f.xl $w(x) $f.kl {*}$kb $w(draw) -padx 3 -sticky w
    grid configure $f.kl -padx {12 3}
    bind $w(x) <<ComboboxSelected>> ::msqlbrowse::chart::choiceChanged

    set s [ttk::frame $top.side -padding {6 2 2 2}]
    ttk::label $s.l -text "Y (numeric):"
    set w(y) [listbox $s.y -selectmode multiple -exportselection 0 -width 12 \
                  -height 6 -activestyle dotbox -yscrollcommand [list $s.ys set]]
    ttk::scrollbar $s.ys -orient vertical -command [list $w(y) yview]
    grid $s.l - -sticky w
    grid $w(y) $s.ys -sticky ns
    grid rowconfigure $s 1 -weight 1
    bind $w(y) <<ListboxSelect>> ::msqlbrowse::chart::ySelected

    set w(canvas) [canvas $top.c -width 560 -height 300 -background white \
                       -highlightthickness 0 -borderwidth 0]
    bind $w(canvas) <Configure> {::msqlbrowse::chart::resized %W %w %h}
    bind $w(canvas) <Destroy> {::msqlbrowse::chart::forget %W}

    set b [ttk::frame $top.bot -padding {6 2 6 6}]
    # A small asked-for width: a long text wraps instead of widening the window.
    set w(status) [ttk::label $b.status -textvariable ::msqlbrowse::chart::status \
                       -anchor w -width 10]
    set w(save) [ttk::button $b.save -text "Save PNG..." -command ::msqlbrowse::chart::saveDialog]
    set w(close) [ttk::button $b.close -text "Close" -command ::msqlbrowse::chart::closeWindow]
    grid $w(status) $w(save) $w(close) -padx 3 -sticky ew
    grid columnconfigure $b 0 -weight 1
    bind $w(status) <Configure> {%W configure -wraplength [expr {max(%w - 4, 40)}]}

    grid $f - -sticky ew
    grid $s $w(canvas) -sticky nsew
    grid $b - -sticky ew
    grid rowconfigure $top 1 -weight 1
    grid columnconfigure $top 1 -weight 1
    bind $top <Escape> ::msqlbrowse::chart::closeWindow
    # However small the window is made, the choices and buttons stay whole.
    update idletasks
    wm minsize $top [expr {max([winfo reqwidth $f], [winfo reqwidth $b])}] \
        [expr {[winfo reqheight $f] + [winfo reqheight $b] + 120}]
}

# showY --
#   Fills the y list with the numeric columns and selects the chosen ones.
#   Returns nothing.
proc ::msqlbrowse::chart::showY {} {
    variable w
    variable yChoice
    $w(y) delete 0 end
    foreach c [numericColumns] {
        $w(y) insert end $c
    }
    selectY
}

# selectY --
#   Makes the y list's selection the chosen y columns.  Returns nothing.
proc ::msqlbrowse::chart::selectY {} {
    variable w
    variable yChoice
    $w(y) selection clear 0 end
    set items [$w(y) get 0 end]
    foreach c $yChoice {
        set i [lsearch -exact $items $c]
        if {$i >= 0} {
            $w(y) selection set $i
        }
    }
}

# ySelected --
#   Follows the y list: the selected columns become y.  The last one
#   cannot be unselected, since a chart needs one.  Returns nothing.
proc ::msqlbrowse::chart::ySelected {} {
    variable w
    variable yChoice
    set sel [$w(y) curselection]
    if {![llength $sel]} {
        selectY
        return
    }
    set yChoice [lmap i $sel {$w(y) get $i}]
    choiceChanged
}

# choiceChanged --
#   A choice changed in the window: redraws once the event that changed
#   it is done.  Returns nothing.
proc ::msqlbrowse::chart::choiceChanged {} {
    variable idle
    after cancel $idle
    set idle [after idle {
        set ::msqlbrowse::chart::idle ""
        ::msqlbrowse::chart::guard ::msqlbrowse::chart::render
    }]
}

# resized --
#   The canvas changed size: redraws when the resizing has paused, not on
#   each step of a drag.  Returns nothing.
proc ::msqlbrowse::chart::resized {c cw ch} {
    variable w
    variable drawn
    variable pending
    variable resizeMs
    if {![info exists w(canvas)] || $c ne $w(canvas)} {
        return
    }
    if {[dict exists $drawn size] && [dict get $drawn size] eq [list $cw $ch]} {
        return
    }
    after cancel $pending
    set pending [after $resizeMs {::msqlbrowse::chart::guard ::msqlbrowse::chart::render}]
}

# forget --
#   The canvas is going: drops Plotchart's record of it and any redraw
#   still to come.  Returns nothing.
proc ::msqlbrowse::chart::forget {c} {
    variable pending
    variable idle
    variable drawn
    after cancel $pending
    after cancel $idle
    set pending ""
    set idle ""
    # The arrays go first; deleting the items of a dying canvas may fail.
    catch {::Plotchart::clearcanvas $c}
    set drawn {}
}

# closeWindow --
#   Closes the chart window.  Returns nothing.
proc ::msqlbrowse::chart::closeWindow {} {
    variable top
    destroy $top
}

# saveDialog --
#   The Save PNG... button: asks for a file and writes the chart there.
#   Returns nothing.
proc ::msqlbrowse::chart::saveDialog {} {
    variable top
    set path [tk_getSaveFile -parent $top -title "Save chart as PNG" \
                  -defaultextension .png -initialfile chart.png \
                  -filetypes {{{PNG image} {.png}} {{All files} *}}]
    if {$path eq ""} {
        return
    }
    guard {
        save $path
        setStatus "Chart saved to $path"
    }
}

# ---------------------------------------------------------------------------
# What the browser calls

# open --
#   Shows a result in the chart window, building the window the first
#   time and raising it after.  The choices are kept when the columns are
#   those of the last result, else they start again from the defaults.
#   Returns the toplevel's path.  In this namespace the name hides Tcl's
#   open: a file is opened here with ::open.
proc ::msqlbrowse::chart::open {names colTypes resultRows nullMarker} {
    variable top
    variable w
    variable cols
    variable types
    variable rows
    variable marker
    variable xChoice
    variable yChoice
    set newCols [uniqueLabels $names]
    set same [expr {[winfo exists $top] && $newCols eq $cols && $colTypes eq $types}]
    set cols $newCols
    set types $colTypes
    set rows $resultRows
    set marker $nullMarker
    if {![winfo exists $top]} {
        build
    } else {
        wm deiconify $top
        raise $top
    }
    set keep [expr {$same && $xChoice in $cols && [llength $yChoice]}]
    foreach c $yChoice {
        if {$c ni [numericColumns]} {
            set keep 0
        }
    }
    if {!$keep} {
        defaultChoices
    }
    $w(x) configure -values $cols
    showY
    fitLists
    guard render
    return $top
}

# fitLists --
#   Makes the x chooser and the y list as wide as their longest column
#   name (within bounds: a very long name ends cut), so that names show
#   whole.  Returns the two widths, in characters.
proc ::msqlbrowse::chart::fitLists {} {
    variable w
    variable cols
    set out {}
    foreach {widget names min extra} [list $w(x) $cols 12 4 $w(y) [numericColumns] 10 1] {
        set font [$widget cget -font]
        if {$font eq ""} {
            set font [ttk::style lookup TCombobox -font]
        }
        if {$font eq ""} {
            set font TkDefaultFont
        }
        # Tk counts a width in characters as the width of a 0.
        set zero [font measure $font 0]
        set px 0
        foreach name $names {
            set px [expr {max($px, [font measure $font $name])}]
        }
        set chars [expr {min(max(($px + $zero - 1) / $zero + $extra, $min), 40)}]
        $widget configure -width $chars
        lappend out $chars
    }
    return $out
}

# draw --
#   Sets the choices given (columns by heading) and redraws.  Nothing is
#   changed when one of them is wrong.  Returns the number of points drawn.
proc ::msqlbrowse::chart::draw {args} {
    variable w
    variable kinds
    variable types
    variable xChoice
    variable yChoice
    variable kindChoice
    if {![info exists w(canvas)] || ![winfo exists $w(canvas)]} {
        return -code error "no chart window: ::msqlbrowse::chart::open shows a result first"
    }
    if {[llength $args] % 2} {
        return -code error "wrong # args: should be \"draw ?-x column? ?-y {column ...}? ?-kind lines|bars|points?\""
    }
    set x $xChoice
    set y $yChoice
    set kind $kindChoice
    foreach {opt value} $args {
        switch -exact -- $opt {
            -x {
                columnIndex $value
                set x $value
            }
            -y {
                if {![llength $value]} {
                    return -code error "-y needs at least one column"
                }
                set y {}
                foreach c $value {
                    set t [lindex $types [columnIndex $c]]
                    if {![isNumericType $t]} {
                        return -code error "column \"$c\" is not numeric (type $t): y takes int or real columns"
                    }
                    if {$c ni $y} {
                        lappend y $c
                    }
                }
            }
            -kind {
                if {$value ni $kinds} {
                    return -code error "unknown kind \"$value\": must be [join [lrange $kinds 0 end-1] {, }] or [lindex $kinds end]"
                }
                set kind $value
            }
            default {
                return -code error "unknown option \"$opt\": must be -x, -y or -kind"
            }
        }
    }
    set xChoice $x
    set yChoice $y
    set kindChoice $kind
    selectY
    return [render]
}

# save --
#   Writes the canvas, as it is on the screen, to a PNG file, with
#   ImageMagick's import reading the window from the X server.  A redraw
#   waiting for a resize is done first, so the file shows what is drawn.
#   Returns the path.
proc ::msqlbrowse::chart::save {path} {
    variable top
    variable w
    variable pending
    if {![info exists w(canvas)] || ![winfo exists $w(canvas)]} {
        return -code error "no chart window to save"
    }
    if {[auto_execok import] eq ""} {
        return -code error "cannot save the chart: ImageMagick's import is not installed"
    }
    wm deiconify $top
    raise $top
    update
    if {$pending ne ""} {
        render
        update
    }
    # Through a temp file renamed into place, as every file the browser
    # writes: never through a link, nor in a folder others can write.
    if {[catch {::msqlbrowse::files::replace $path "" "" \
                    [list ::msqlbrowse::chart::grab [winfo id $w(canvas)]]} msg opts]} {
        return -code error -errorcode [dict get $opts -errorcode] "cannot write \"$path\": $msg"
    }
    return $path
}

# grab --
#   Writes the picture of an X window to a PNG file.  Returns nothing.
proc ::msqlbrowse::chart::grab {id path} {
    exec -ignorestderr import -window $id png:$path
}

# state --
#   Returns a dict of what the canvas shows: x, y (list), kind, points,
#   skipped, canvas (its path), series (the canvas tag of each y column's
#   items), mode (numeric, rows or labels), stride (1, or n when one row
#   in n is drawn), size (of the canvas when drawn) and message (the
#   status text).  Empty values when nothing was drawn yet.
proc ::msqlbrowse::chart::state {} {
    variable drawn
    set out [dict create x "" y {} kind "" points 0 skipped 0 canvas "" \
                 series {} mode "" stride 1 size {} message ""]
    return [dict merge $out $drawn]
}
