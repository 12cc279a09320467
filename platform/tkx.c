/*
 * tkx.c --
 *
 *	The Tk main loop as the shell needs it, and the "Tkx" package.
 *	Command-line handling, the start-up file and the event loop are
 *	Tk's own; what this layer adds is that a failed application
 *	initialisation ends the process instead of running scripts in a
 *	half-built shell.
 */

#include <tk.h>

#include "tkx.h"

#define TKX_VERSION "8.4"

/* The application's own initialisation procedure, for TkxAppInit. */
static Tcl_AppInitProc *tkxAppInitProc;

/*
 * TkxReport --
 *	Writes the message of a failed initialisation on standard error.
 * The failing step may have run in the interpreter named "slave" (the
 * one that received the extensions), which leaves the master's result
 * empty; the slave's message is shown then.
 * Returns nothing.
 */
static void
TkxReport(Tcl_Interp *interp)
{
    Tcl_Channel errChan = Tcl_GetStdChannel(TCL_STDERR);
    Tcl_Obj *message = Tcl_GetObjResult(interp);
    Tcl_Interp *slave;

    if (Tcl_GetCharLength(message) == 0) {
	slave = Tcl_GetSlave(interp, "slave");
	if (slave != NULL) {
	    message = Tcl_GetObjResult(slave);
	}
    }
    if (Tcl_GetCharLength(message) == 0) {
	message = Tcl_NewStringObj("application initialisation failed", -1);
    }
    Tcl_IncrRefCount(message);
    if (errChan != NULL) {
	Tcl_WriteObj(errChan, message);
	Tcl_WriteChars(errChan, "\n", 1);
	Tcl_Flush(errChan);
    }
    Tcl_DecrRefCount(message);
}

/*
 * TkxAppInit --
 *	Runs the application's initialisation procedure; when that fails,
 *	reports its message and ends the process with status 1.
 * Returns TCL_OK (it does not return otherwise).
 */
static int
TkxAppInit(Tcl_Interp *interp)
{
    if (tkxAppInitProc(interp) != TCL_OK) {
	TkxReport(interp);
	Tcl_Exit(1);
    }
    return TCL_OK;
}

/*
 * TkX_MainEx --
 *	Hands argc, argv and interp to Tk's main loop with appInitProc as
 *	the application's initialisation.
 * Does not return: the process ends when the application does, with
 * status 1 when appInitProc fails.
 */
void
TkX_MainEx(int argc, char **argv, Tcl_AppInitProc *appInitProc,
	   Tcl_Interp *interp)
{
    tkxAppInitProc = appInitProc;
    /* [info nameofexecutable] and the system encoding depend on it. */
    Tcl_FindExecutable(argv[0]);
    Tk_MainEx(argc, argv, TkxAppInit, interp);
}

/*
 * Tkx_Init --
 *	Provides the package "Tkx" in interp, which need not hold Tk.
 * Returns the result of Tcl_PkgProvide.
 */
int
Tkx_Init(Tcl_Interp *interp)
{
    return Tcl_PkgProvide(interp, "Tkx", TKX_VERSION);
}

/*
 * Tkx_SafeInit --
 *	The same as Tkx_Init: the package creates no command a safe
 *	interpreter must not have.
 * Returns the result of Tkx_Init.
 */
int
Tkx_SafeInit(Tcl_Interp *interp)
{
    return Tkx_Init(interp);
}
