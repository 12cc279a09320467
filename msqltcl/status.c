/*
 * status.c --
 *
 *	How a command ends: the msqlstatus array, and the Tcl error with its
 *	errorCode {MSQL kind message}, the kind decided here for failures of
 *	the client library.  Failures are decided by return values:
 *	msqlErrMsg is cleared by only three of the library's functions and
 *	may hold an older text after a success.
 */

#include <stdio.h>
#include <string.h>

#include "msql_proto.h"
#include "msqltcl.h"

/* Global array that keeps the status of the last command. */
#define STATUS_VAR "msqlstatus"

/*
 * SetStatus --
 *	Records the outcome of a command in the global msqlstatus array,
 *	unless the command is one whose outcome is not recorded.
 * Returns: nothing.
 * Side effects: sets msqlstatus(code), msqlstatus(message) and
 *	msqlstatus(command); a script that made the name unusable as an
 *	array just loses the record, never the command's own result.
 */
static void
SetStatus(Tcl_Interp *interp, const MsqlCommand *cmd, int code,
	const char *message)
{
    if (!cmd->recordsStatus) {
	return;
    }
    Tcl_SetVar2Ex(interp, STATUS_VAR, "code", Tcl_NewIntObj(code),
	    TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, STATUS_VAR, "message",
	    Tcl_NewStringObj(message, -1), TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, STATUS_VAR, "command",
	    Tcl_NewStringObj(cmd->name, -1), TCL_GLOBAL_ONLY);
}

/*
 * MsqlFail --
 *	Raises an error of the extension.
 * Returns: TCL_ERROR.
 * Side effects: the interpreter's result is the message; errorCode is
 *	the list {MSQL kind message}; msqlstatus records the failure.
 */
int
MsqlFail(Tcl_Interp *interp, const MsqlCommand *cmd, const char *kind,
	const char *message)
{
    Tcl_Obj *code;

    SetStatus(interp, cmd, -1, message);
    code = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj("MSQL", -1));
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj(kind, -1));
    Tcl_ListObjAppendElement(NULL, code, Tcl_NewStringObj(message, -1));
    Tcl_SetObjErrorCode(interp, code);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

/*
 * MsqlFailFromResult --
 *	Ends a command whose failure Tcl or a script has put in the
 *	interpreter's result.  With a kind, the result's text becomes the
 *	message of an error of the extension; with none, the error stands
 *	as it is (its message, errorInfo and errorCode), and only the
 *	status array learns of it.
 * Returns: TCL_ERROR.
 * Side effects: as MsqlFail, or msqlstatus alone.
 */
int
MsqlFailFromResult(Tcl_Interp *interp, const MsqlCommand *cmd,
	const char *kind)
{
    Tcl_Obj *msg = Tcl_GetObjResult(interp);

    /* Setting the result or the status may let go of the object. */
    Tcl_IncrRefCount(msg);
    if (kind != NULL) {
	MsqlFail(interp, cmd, kind, Tcl_GetString(msg));
    } else {
	SetStatus(interp, cmd, -1, Tcl_GetString(msg));
    }
    Tcl_DecrRefCount(msg);
    return TCL_ERROR;
}

/*
 * MsqlSucceed --
 *	Ends a command that worked.
 * Returns: TCL_OK.
 * Side effects: msqlstatus records the success (set first, so that a
 *	trace on it cannot replace the result); the interpreter's result is
 *	result, or empty when result is null.
 */
int
MsqlSucceed(Tcl_Interp *interp, const MsqlCommand *cmd, Tcl_Obj *result)
{
    if (result != NULL) {
	Tcl_IncrRefCount(result);
    }
    SetStatus(interp, cmd, 0, "");
    if (result != NULL) {
	Tcl_SetObjResult(interp, result);
	Tcl_DecrRefCount(result);
    } else {
	Tcl_ResetResult(interp);
    }
    return TCL_OK;
}

/*
 * MsqlUsageError --
 *	Reports a command called with the wrong arguments.
 * Returns: TCL_ERROR.
 * Side effects: as MsqlFail, with the kind USAGE and Tcl's usual wording
 *	around the command's usage.
 */
int
MsqlUsageError(Tcl_Interp *interp, const MsqlCommand *cmd,
	Tcl_Obj *const objv[])
{
    Tcl_WrongNumArgs(interp, 1, objv, cmd->usage);
    return MsqlFailFromResult(interp, cmd, "USAGE");
}

/*
 * MsqlLibraryFail --
 *	Reports a client function that returned failure on the request with
 *	the code request and the argument arg (null: none), and marks the
 *	handle unconnected when the library has closed its connection.  A
 *	null handle stands for a connection that could not be made.
 * Returns: TCL_ERROR.
 * Side effects: as MsqlFail; a lost handle keeps its stored result but
 *	no longer reaches its socket, which the library has closed already.
 */
int
MsqlLibraryFail(Tcl_Interp *interp, const MsqlCommand *cmd, MsqlHandle *h,
	int request, const char *arg)
{
    char text[sizeof(msqlErrMsg)];

    /* The array is the library's; copy it bounded before anything else
     * can run and change it. */
    memcpy(text, msqlErrMsg, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    if (h == NULL) {
	return MsqlFail(interp, cmd, "CONNECT",
		text[0] ? text : "cannot connect to the server");
    }
    if (h->sock >= 0 && MsqlHandleSocketClosed(h)) {
	h->sock = -1;
	h->lost = 1;
	return MsqlFail(interp, cmd, "LOST", text);
    }
    if (!requestFits(request, arg)) {
	return MsqlFail(interp, cmd, "CLIENT",
		text[0] ? text : "the request is longer than a packet holds");
    }
    if (text[0] == '\0') {
	return MsqlFail(interp, cmd, "SERVER",
		"the server reported an error without a message");
    }
    return MsqlFail(interp, cmd, "SERVER", text);
}
