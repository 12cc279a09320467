/*
 * quorv.c --
 *
 *	Our stand-in for the closed extension library libquorv: it provides
 *	the package "Quorv" and one command, quorv::version, so that a
 *	script can tell the extension is there and which version it is.
 */

#include <stdlib.h>
#include <string.h>

#include "quorv.h"

static char quorvVersionText[] = "2.1";

char *numericVersion = quorvVersionText;

/*
 * QuorvVersionCmd --
 *	The command quorv::version: takes no argument.
 * Returns TCL_OK with the version text as result, or TCL_ERROR on a
 * wrong number of arguments.
 */
static int
QuorvVersionCmd(ClientData clientData, Tcl_Interp *interp, int objc,
		Tcl_Obj *const objv[])
{
    (void) clientData;
    if (objc != 1) {
	Tcl_WrongNumArgs(interp, 1, objv, NULL);
	return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(numericVersion, -1));
    return TCL_OK;
}

/*
 * Quorv_Init --
 *	Creates quorv::version in interp and provides the package "Quorv".
 * Returns TCL_OK, or TCL_ERROR when the package cannot be provided.
 * A copy built with QUORV_FAIL_ON_ENV fails when the environment
 * variable of that name is set, so that tests can see how the shell
 * reacts to an extension that does not initialise.
 */
int
Quorv_Init(Tcl_Interp *interp)
{
#ifdef QUORV_FAIL_ON_ENV
    const char *fail = getenv(QUORV_FAIL_ON_ENV);

    if (fail != NULL && fail[0] != '\0') {
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("Quorv: %s", fail));
	return TCL_ERROR;
    }
#endif
    if (Tcl_CreateObjCommand(interp, "::quorv::version", QuorvVersionCmd,
	    NULL, NULL) == NULL) {
	return TCL_ERROR;
    }
    return Tcl_PkgProvide(interp, "Quorv", numericVersion);
}
