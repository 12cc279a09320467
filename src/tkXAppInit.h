/*
 * tkXAppInit.h --
 *
 *	The shell's application initialisation procedure.
 */

#ifndef TKXAPPINIT_H
#define TKXAPPINIT_H

#include <tcl.h>

#ifdef __cplusplus
extern "C" {
#endif

int Tcl_AppInit(Tcl_Interp *interp);

#ifdef __cplusplus
}
#endif

#endif /* TKXAPPINIT_H */
