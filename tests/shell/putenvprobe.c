/*
 * putenvprobe.c --
 *
 *	A Tcl extension loaded into the shell to see the program from the
 *	side of a shared library: which putenv it reaches, what that
 *	returns, and which names the program lets it resolve.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <tcl.h>

/* The text of the last putenv call, owned here, so tests can alter it. */
static char *lastText;

/*
 * PutenvprobeCmd --
 *	putenvprobe call TEXT    putenv with a buffer this library owns
 *	putenvprobe scribble C   overwrites the value part of that buffer
 *	putenvprobe getenv NAME  the C library's view of the environment
 *	putenvprobe tcl TEXT     Tcl_PutEnv directly, for comparison
 *	putenvprobe owner        the file that defines the putenv we call
 *	putenvprobe resolves N   whether N resolves in the global scope
 * Returns TCL_OK with the result described, TCL_ERROR on bad usage.
 */
static int
PutenvprobeCmd(ClientData clientData, Tcl_Interp *interp, int objc,
	       Tcl_Obj *const objv[])
{
    static const char *const subs[] = {
	"call", "scribble", "getenv", "tcl", "owner", "resolves", NULL
    };
    enum { CALL, SCRIBBLE, GETENV, TCL, OWNER, RESOLVES };
    int index;
    Dl_info info;
    const char *value;
    char *eq;

    (void) clientData;
    if (objc < 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg?");
	return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[1], subs, "subcommand", 0,
	    &index) != TCL_OK) {
	return TCL_ERROR;
    }
    if ((index == OWNER) != (objc == 2) || objc > 3) {
	Tcl_WrongNumArgs(interp, 2, objv, index == OWNER ? NULL : "arg");
	return TCL_ERROR;
    }
    switch (index) {
    case CALL:
	lastText = strdup(Tcl_GetString(objv[2]));
	Tcl_SetObjResult(interp, Tcl_NewIntObj(putenv(lastText)));
	break;
    case SCRIBBLE:
	if (lastText != NULL && (eq = strchr(lastText, '=')) != NULL) {
	    memset(eq + 1, Tcl_GetString(objv[2])[0], strlen(eq + 1));
	}
	break;
    case GETENV:
	value = getenv(Tcl_GetString(objv[2]));
	Tcl_SetObjResult(interp, Tcl_NewStringObj(value ? value : "", -1));
	break;
    case TCL:
	Tcl_SetObjResult(interp, Tcl_NewIntObj(
		Tcl_PutEnv(strdup(Tcl_GetString(objv[2])))));
	break;
    case OWNER:
	if (dladdr((void *) putenv, &info) == 0 || info.dli_fname == NULL) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown", -1));
	} else {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj(info.dli_fname, -1));
	}
	break;
    case RESOLVES:
	Tcl_SetObjResult(interp, Tcl_NewBooleanObj(
		dlsym(RTLD_DEFAULT, Tcl_GetString(objv[2])) != NULL));
	break;
    }
    return TCL_OK;
}

/*
 * Putenvprobe_Init --
 *	Creates the command putenvprobe in interp.
 * Returns TCL_OK, or TCL_ERROR if the package cannot be provided.
 */
int
Putenvprobe_Init(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "putenvprobe", PutenvprobeCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "Putenvprobe", "1.0");
}
