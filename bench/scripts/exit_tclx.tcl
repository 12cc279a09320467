# Start-up reference: Debian wish with TclX loaded, then leaving at once.
package require Tclx
exit 0
