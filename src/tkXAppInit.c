/*
 * tkXAppInit.c --
 *
 *	Application initialisation of quorvWish: Tcl and Tk in the master
 *	interpreter, the start-up script that finds the extension's Tcl
 *	library, then TclX, TkX and the extension in the interpreter the
 *	library's scripts chose for them.
 */

#include <string.h>

#include <tk.h>
#include <tclExtend.h>

#include "quorv.h"
#include "tkx.h"
#include "tkXAppInit.h"

static const char rcsId[] __attribute__((used)) =
    "$Id: tkXAppInit.c,v 1.1 quorvWish $";
static const char *const use_rcsId __attribute__((used)) = rcsId;

/*
 * The start-up script. It runs at global level of the master
 * interpreter; every variable it sets is global there and stays for the
 * scripts that run later. Its commands form one line; each is kept on
 * a source line of its own here so that it can be read.
 *
 * A QUORV_LIBRARY in the environment counts as a quorv_library set
 * before the script, since the not-found message tells users to set it.
 * When the process has no quorv_prunoProcName to report itself by, the
 * not-found line begins with the executable's name.
 */
static const char quorvStartupScript[] =
    "if {[catch {set ZELKROOT $env(ZELKROOT)}]} {set ZELKROOT undefined}; "
    "if {[catch {set MODROOT $env(MODROOT)}]} {set MODROOT undefined}; "
    "if {[catch {set INTROOT $env(INTROOT)}]} {set INTROOT undefined}; "
    "if {[catch {set HOME $env(HOME)}]} {set HOME undefined}; "
    "if {![info exists quorv_library] && [info exists env(QUORV_LIBRARY)]"
	" && $env(QUORV_LIBRARY) ne {}} {"
	"set quorv_library $env(QUORV_LIBRARY)}; "
    "if {![info exists quorv_library]} {"
	"if {[file exists ../lib/libquorvTcl.tcl]} {"
	    "set quorv_library ../lib/libquorvTcl.tcl"
	"} elseif {[file exists $MODROOT/lib/libquorvTcl.tcl]} {"
	    "set quorv_library $MODROOT/lib/libquorvTcl.tcl"
	"} elseif {[file exists $INTROOT/lib/libquorvTcl.tcl]} {"
	    "set quorv_library $INTROOT/lib/libquorvTcl.tcl"
	"} elseif {[file exists $ZELKROOT/lib/libquorvTcl.tcl]} {"
	    "set quorv_library $ZELKROOT/lib/libquorvTcl.tcl"
	"} else {"
	    "puts stderr \"[if {[info exists quorv_prunoProcName]} "
		"{set quorv_prunoProcName} "
		"{file tail [info nameofexecutable]}]"
		" exits: libquorvTcl.tcl not found\"; "
	    "exit 1"
	"}"
    "}; "
    "set keepWd [pwd]; "
    "cd $quorv_library; "
    "set quorv_library [pwd]; "
    "if {[info exists tcl_platform(isWrapped)]"
	" && [string is true -strict $tcl_platform(isWrapped)]} {"
	"set quorv_library [string range $quorv_library 1 end]}; "
    "cd $keepWd; "
    "unset keepWd; "
    "if {![file exists $quorv_library/quorvInit.tcl]} {"
	"set msg \"can't find $quorv_library/quorvInit.tcl; perhaps you \"; "
	"append msg \"need to\\ninstall Quorv or set your QUORV_LIBRARY \"; "
	"append msg \"environment variable?\"; "
	"error $msg"
    "}; "
    "source $quorv_library/quorvCon.tcl";

/*
 * Tcl_AppInit --
 *	Initialises the shell in interp, the master interpreter: Tcl and
 *	Tk there, the start-up script there, then TclX, TkX and the
 *	extension in the slave named "slave" if the script made one, else
 *	in interp itself, and the user's start-up file name in that same
 *	interpreter.
 * Returns TCL_OK, or TCL_ERROR when a step failed; the failing step's
 * message stays in the result of the interpreter it ran in, and nothing
 * done before it is undone.
 */
int
Tcl_AppInit(Tcl_Interp *interp)
{
    char quorvConInit[sizeof(quorvStartupScript)];
    Tcl_Interp *slaveInterp;

    memcpy(quorvConInit, quorvStartupScript, sizeof(quorvConInit));

    /* Init procedures fail only on TCL_ERROR; other codes go on. */
    if (Tcl_Init(interp) == TCL_ERROR) {
	return TCL_ERROR;
    }
    if (Tk_Init(interp) == TCL_ERROR) {
	return TCL_ERROR;
    }
    Tcl_StaticPackage(interp, "Tk", Tk_Init, Tk_SafeInit);

    /* The script, on the other hand, must end with TCL_OK. */
    if (Tcl_EvalEx(interp, quorvConInit, (int) strlen(quorvConInit),
	    TCL_EVAL_GLOBAL) != TCL_OK) {
	return TCL_ERROR;
    }

    slaveInterp = Tcl_GetSlave(interp, "slave");
    if (slaveInterp == NULL) {
	slaveInterp = interp;
    }

    if (Tclx_Init(slaveInterp) == TCL_ERROR) {
	return TCL_ERROR;
    }
    Tcl_StaticPackage(slaveInterp, "Tclx", Tclx_Init, Tclx_SafeInit);

    if (Tkx_Init(slaveInterp) == TCL_ERROR) {
	return TCL_ERROR;
    }
    Tcl_StaticPackage(slaveInterp, "Tkx", Tkx_Init, Tkx_SafeInit);

    /* Read now, before Quorv_Init: the text must be valid from load on. */
    TclX_SetAppInfo(0, "quorv", "The Zelk Quorv without Pruno",
	    numericVersion, -1);

    if (Quorv_Init(slaveInterp) == TCL_ERROR) {
	return TCL_ERROR;
    }
    Tcl_StaticPackage(slaveInterp, "Quorv", Quorv_Init, NULL);

    Tcl_SetVar(slaveInterp, "tcl_rcFileName", "~/.quorvWishRc",
	    TCL_GLOBAL_ONLY);
    return TCL_OK;
}
