# doc-screenshots.tcl --
#
#	Drives msqlbrowse through its main states and writes a picture of
#	each into a directory, for the documentation:
#
#	  quorvWish scripts/doc-screenshots.tcl SOCKET OUTDIR
#
#	SOCKET is a msqlgate serving the sample databases (shop, library);
#	scripts/doc-screenshots.sh starts one and runs this.

lassign $argv sock out
set root [file dirname [file dirname [file normalize [info script]]]]
source [file join $root apps msqlbrowse.tcl]

# fail --
#	Ends the run with a message: a picture of a broken state is no use.
proc fail {msg} {
    puts stderr "doc-screenshots: $msg"
    exit 1
}

# runQuery --
#	Runs a query in the browser and waits for it; fails on an error.
proc runQuery {db sql} {
    msqlbrowse::selectDb $db
    msqlbrowse::setQuery $sql
    msqlbrowse::runQuery
    if {![msqlbrowse::waitQuery 30000]
            || [$::msqlbrowse::w(status) cget -style] eq "Error.TLabel"} {
        fail "query failed: $::msqlbrowse::status"
    }
}

msqlbrowse::build
wm geometry . 1120x680
set msqlbrowse::socket $sock
set msqlbrowse::db shop
update
if {![winfo viewable .]} {
    tkwait visibility .
}
if {![msqlbrowse::connect]} {
    fail "cannot connect: $::msqlbrowse::status"
}
msqlbrowse::openDb shop

# The main window: a join, sorted by its quantity, NULLs last.
runQuery shop "select orders.id, customers.name, customers.city, products.name, orders.quantity, orders.shipped from orders, customers, products where orders.customer_id = customers.id and orders.product_id = products.id order by orders.id"
msqlbrowse::sortColumn $msqlbrowse::w(grid) 4
msqlbrowse::sortColumn $msqlbrowse::w(grid) 4
$msqlbrowse::w(grid) cellselection set 0,1 2,3
after 300
msqlbrowse::screenshot [file join $out screenshot.png]

# A value seen whole in the viewer.
runQuery library "select title, 'Title: ' || title || '\nYear: ' || year || '\nISBN: ' || isbn as card from books order by title"
$msqlbrowse::w(grid) activatecell 0,1
set v [msqlbrowse::showValue]
wm geometry $v 420x200
after 300
msqlbrowse::screenshot [file join $out msqlbrowse-value.png] $v
destroy $v

# A chart of a result.
runQuery shop "select products.name, sum(orders.quantity) from orders, products where orders.product_id = products.id group by products.name order by products.name"
set c [msqlbrowse::showChart]
wm geometry $c 640x420
update
msqlbrowse::chart::draw -kind bars
after 300
msqlbrowse::screenshot [file join $out msqlbrowse-chart.png] $c
destroy $c

# The smallest window the layout is made for.
wm geometry . 640x400
runQuery shop "select id, name, city, email from customers order by id"
after 300
msqlbrowse::screenshot [file join $out msqlbrowse-small.png]

msqlbrowse::quit
exit 0
