/*
 * quorv.h --
 *
 *	The shell's view of the closed extension library libquorv: its
 *	package initialisation procedure and its version text.
 */

#ifndef QUORV_H
#define QUORV_H

#include <tcl.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The extension's version text. The pointer is valid from the moment the
 * library is loaded, so it may be read before Quorv_Init has run.
 */
extern char *numericVersion;

/*
 * Initialises the extension in interp: provides the package "Quorv" at
 * the version numericVersion names. Returns TCL_OK or TCL_ERROR (with
 * the reason in the interpreter's result).
 */
int Quorv_Init(Tcl_Interp *interp);

#ifdef __cplusplus
}
#endif

#endif /* QUORV_H */
