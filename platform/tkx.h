/*
 * tkx.h --
 *
 *	The Tk main loop and the "Tkx" package, as the shell uses them.
 */

#ifndef TKX_H
#define TKX_H

#include <tcl.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Runs the application: command line, application initialisation,
 * start-up file, event loop. Ends the process; does not return.
 */
void TkX_MainEx(int argc, char **argv, Tcl_AppInitProc *appInitProc,
		Tcl_Interp *interp);

/* Provide the package "Tkx" in interp; Tk need not be present there. */
int Tkx_Init(Tcl_Interp *interp);
int Tkx_SafeInit(Tcl_Interp *interp);

#ifdef __cplusplus
}
#endif

#endif /* TKX_H */
